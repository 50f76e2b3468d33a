/*
 * The virtual machine this process runs in, and machines by reference or BIOS UUID, found
 * through the search index.
 */
#pragma once

#include <string>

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

/*
 * The machine this process runs in as the connection keeps it, searched for (FindOwnVm) on the
 * first call and kept on the connection once found. The search runs without the connection's
 * lock: it makes server calls through it. Two threads that miss at once both search and the
 * first result kept wins; a null result is not kept, so the next call searches again.
 */
void GetOwnVm(const Pendrix::Ref<RpcConnection> &conn, Pendrix::Ref<Zyl::VirtualMachine> &vm);

} // namespace KltSdkClient::Util
