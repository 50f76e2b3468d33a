/*
 * Names and paths of disk files and the thin-provisioning flag of a disk's backing: no server
 * calls.
 */
#pragma once

#include <string>

#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient::Util {

/* A flat version-2 backing whose thin-provisioned flag is set and true. */
bool IsFlatBackingFlagSet(const Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> &disk);

/* "name-000001.tvdk" -> "name.tvdk"; any other name unchanged. */
std::string GetBaseDiskFileName(const std::string &fileName);

/* Splits at the last "/"; false (directory = the whole path) when it ends in "/". */
bool SplitFilePath(const std::string &path, std::string &directory, std::string &fileName);

/* "[ds] dir/file" -> "ds", "dir/file"; a path not starting with "[" is all relative path. */
bool SplitDatastorePath(const std::string &path, std::string &datastore,
                        std::string &relativePath);

} // namespace KltSdkClient::Util
