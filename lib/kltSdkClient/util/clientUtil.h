/*
 * Small functions of the management-server client that several parts share. Each says which
 * server calls it makes; the path and name functions make none.
 */
#pragma once

#include <string>
#include <vector>

#include "ferun/moRef.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {
class RpcConnection;
}

namespace KltSdkClient::Util {

/* The crypto key id of a disk's file backing; null for a disk that is not encrypted. */
Pendrix::Ref<Zyl::Encryption::CryptoKeyId> GetDiskCryptoKeyId(
   const Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> &disk);

/*
 * The datastores of the host that runs the machine: reads the machine's runtime, name (in a
 * failure only) and the host's datastore list.
 */
void GetDatastoresOfVmHost(const Pendrix::Ref<Zyl::VirtualMachine> &vm,
                           const Pendrix::Ref<RpcConnection> &conn,
                           std::vector<Pendrix::Ref<Ferun::MoRef>> &datastores);

/*
 * The first address of the host name, as its bytes in decimal joined by "." (a dotted quad);
 * KltSdkException "Could not resolve IP address for " + name.
 */
std::string ResolveHostAddress(const std::string &hostName);

/* The configuration's instance UUID when set, else its BIOS UUID; empty without a config. */
std::string GetVmConfigUuid(const Pendrix::Ref<Zyl::VirtualMachine> &vm);

/*
 * Whether the machine is the secondary of a fault-tolerant pair: one summary read.
 * KltSdkException "Encountered virtual machine without configuration info:<id>".
 */
bool IsFtSecondary(const Pendrix::Ref<Zyl::VirtualMachine> &vm);

} // namespace KltSdkClient::Util
