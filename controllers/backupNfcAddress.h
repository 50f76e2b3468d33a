/*
 * The backup-NFC address of a host: the address of the virtual NIC the host dedicates to
 * backup NFC traffic, which the disk's NFC connection dials instead of the host name.
 *
 * Server calls: the host's configManager property, then QueryNetConfig of the NIC type
 * "telvarBackupNFC" on its virtual NIC manager. A host that refuses the query for lack of
 * permission, or an older host that does not know the NIC type (InvalidArgument), or any
 * other core runtime failure of the query, gives no address and no failure.
 *
 * Lines go to the connection's logger.
 */
#pragma once

#include <string>

#include "kltSdkClient/rpcConnection.h"
#include "pendrix/logger.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon {

/*
 * The first usable address of the selected backup-NFC NICs, in their order: an IPv4
 * address, else a preferred IPv6 address (DHCPv6 when enabled, then link-layer and DHCP when
 * auto-configuration is enabled, then manual). Empty when there is none.
 */
void GetBackupNfcAddress(KltSdkClient::RpcConnection &connection,
                         const Pendrix::Ref<Zyl::Datacenter> &datacenter,
                         const std::string &hostName, const Pendrix::Ref<Zyl::HostSystem> &host,
                         std::string &address);

/* The host's backup-NFC net configuration; null when the query is refused as above. */
void QueryBackupNfcNetConfig(KltSdkClient::RpcConnection &connection,
                             const Pendrix::Ref<Zyl::HostSystem> &host,
                             Pendrix::Ref<Zyl::Host::VirtualNicManager::NetConfig> &netConfig);

/*
 * The first address of that origin (exact text) whose state is preferred, into address;
 * others of the origin are logged as unusable. True when address is not empty afterwards.
 */
bool PickIpV6Address(const Zyl::Host::IpConfig::IpV6AddressConfiguration &config,
                     std::string &address, const Pendrix::Ref<Pendrix::Service::Logger> &logger,
                     const std::string &origin);

} // namespace YoxRuveDodCommon
