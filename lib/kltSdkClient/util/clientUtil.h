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

/*
 * The virtual machine this process runs in, found by the host's BIOS UUID through the search
 * index; null when the server knows none. KltSdkException "Failed to locate virtual machine:
 * Cannot determine BIOS UUID." / "... Invalid BIOS UUID." when the host's UUID is unusable.
 */
void FindOwnVm(const Pendrix::Ref<RpcConnection> &conn, Pendrix::Ref<Zyl::VirtualMachine> &vm);

/*
 * The machine of a reference id (checked against the BIOS UUID when both are given) or else
 * of a BIOS UUID, skipping fault-tolerance secondaries; null when none. KltSdkException
 * "Non-unique BIOS UUID!" when the UUID names several machines.
 */
void FindVmByMoRefOrUuid(const Pendrix::Ref<RpcConnection> &conn, const std::string &moRefId,
                         const std::string &biosUuid, Pendrix::Ref<Zyl::VirtualMachine> &vm);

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
