/*
 * The backing-file chain of a virtual disk: each file-based disk backing may name a parent,
 * the backing of the next older file its delta is based on. Backings of other kinds have no
 * parent and end the chain.
 */
#pragma once

#include <string>
#include <vector>

#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient::Snapshot {

/* The parent of a disk backing, or null (no parent, a kind without parents, or no backing). */
Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::FileBackingInfo> GetParentBacking(
   const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::BackingInfo> &backing);

/* Appends the file names of the chain, the backing's own (newest) first, the base file last. */
void GetBackingChain(const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::FileBackingInfo> &backing,
                     std::vector<std::string> &chain);

} // namespace KltSdkClient::Snapshot
