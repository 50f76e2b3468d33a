/*
 * The host object of a host name, as the disk's NFC ticket names it.
 *
 * Server calls: the management-server test retrieves the service content once. A single host
 * answers with its own object "ha-host" and nothing more. A management server: the service
 * content once more, FindAllByDnsName in the datacenter, and FindAllByIp with the same text
 * when the first finds no host.
 */
#pragma once

#include <string>

#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon {

/*
 * The first host system the searches find, into host. The datacenter reference is released
 * here. None found: level 3 "Can't find host object for hostname %1." and
 * KltSdkClient::KltSdkException "Can't find host object by hostname".
 */
void FindHostByName(KltSdkClient::RpcConnection &connection,
                    Pendrix::Ref<Zyl::Datacenter> datacenter, const std::string &hostName,
                    Pendrix::Ref<Zyl::HostSystem> &host);

} // namespace YoxRuveDodCommon
