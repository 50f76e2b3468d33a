/*
 * Finds the address a host sets aside for backup NFC traffic. GetBackupNfcAddress asks the host's
 * virtual NIC manager for the NICs selected for that traffic, resolves each key to a NIC and stops
 * at the first that yields an address. Within a NIC, IPv4 comes before IPv6, and IPv6 addresses
 * are tried by how they were configured. The address string passes by reference through all the
 * steps and must be empty when a search begins, because an empty string is how "none found" is
 * told, to the caller as well.
 */
#include "controllers/backupNfcAddress.h"

#include "ferun/dataObject.h"
#include "ferun/ferunFaults.h"
#include "ferun/stub.h"
#include "kltSdkClient/stubs.h"

namespace YoxRuveDodCommon {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogTrivia;
using Pendrix::Service::kLogWarning;
using Zyl::Host::IpConfig;
using Zyl::Host::VirtualNicManager;

namespace {

// %1 takes the NIC's key and %2 the NIC type that was asked for.
constexpr char kNoProperAddress[] = "No proper IP address found for the vNIC %1 with tag %2";

// A flag the host left unset counts as off.
bool IsTrue(const std::optional<bool> &flag)
{
   return flag.value_or(false);
}

/* The IPv6 address of the NIC by how it was configured, as GetBackupNfcAddress tries them. */
bool PickByConfiguration(const IpConfig::IpV6AddressConfiguration &config, std::string &address,
                         const Ref<Pendrix::Service::Logger> &logger)
{
   // DHCP is tried only when it is enabled.
   if (IsTrue(config.GetDhcpV6Enabled()) &&
       PickIpV6Address(config, address, logger, IpConfig::IPV6ADDRESSCONFIGTYPE_DHCP)) {
      return true;
   }
   // With autoconfiguration on, link-layer addresses come first, then DHCP ones, even if the DHCP
   // flag above is off or unset.
   if (IsTrue(config.GetAutoConfigurationEnabled()) &&
       (PickIpV6Address(config, address, logger, IpConfig::IPV6ADDRESSCONFIGTYPE_LINKLAYER) ||
        PickIpV6Address(config, address, logger, IpConfig::IPV6ADDRESSCONFIGTYPE_DHCP))) {
      return true;
   }
   // Manual addresses are the last resort and depend on no flag.
   return PickIpV6Address(config, address, logger, IpConfig::IPV6ADDRESSCONFIGTYPE_MANUAL);
}

/* The address of one selected NIC; false (logged where it says so) when it has none. */
bool AddressOfNic(const Zyl::Host::VirtualNic &nic, std::string &address,
                  const Ref<Pendrix::Service::Logger> &logger)
{
   const Ref<Zyl::Host::VirtualNic::NicSpec> &spec = nic.GetSpec();
   // A NIC without a spec or IP settings is passed over without a log line.
   if (!spec || !spec->GetIp()) {
      return false;
   }
   const IpConfig &ip = *spec->GetIp();
   if (ip.GetIpAddress()) {
      // An IPv4 address that is set but empty does not end the search; address stays empty and the
      // IPv6 settings are tried.
      address = *ip.GetIpAddress();
      if (!address.empty()) {
         logger->Log(kLogTrivia, "Found IPv4 address for NFC: %1", address);
         return true;
      }
   }
   if (!ip.GetIpV6Config()) {
      logger->Log(kLogNotice, kNoProperAddress, nic.GetKey(),
                  VirtualNicManager::NICTYPE_TELVARBACKUPNFC);
      return false;
   }
   if (PickByConfiguration(*ip.GetIpV6Config(), address, logger)) {
      return true;
   }
   logger->Log(kLogInfo, "No ipV6 address found for ipV6 config.");
   logger->Log(kLogNotice, kNoProperAddress, nic.GetKey(),
               VirtualNicManager::NICTYPE_TELVARBACKUPNFC);
   return false;
}

} // namespace

// Takes the first address of the given origin whose state is preferred. The result is read from
// address itself, so address must be empty on entry: a leftover value would be reported as found.
bool PickIpV6Address(const IpConfig::IpV6AddressConfiguration &config, std::string &address,
                     const Ref<Pendrix::Service::Logger> &logger, const std::string &origin)
{
   if (config.GetIpV6Address()) {
      for (const Ref<IpConfig::IpV6Address> &record : *config.GetIpV6Address()) {
         if (!record || record->GetOrigin() != origin) {
            continue;
         }
         const std::optional<std::string> &state = record->GetDadState();
         // An unset state compares unequal to the constant, so such a record is logged as
         // "<unset>" and skipped like one in any other state.
         if (state == IpConfig::IPV6ADDRESSSTATUS_PREFERRED) {
            address = record->GetIpAddress();
            logger->Log(kLogTrivia, "Found IPv6 for NFC: %1, type: %2", address, origin);
            break;
         }
         logger->Log(kLogNotice, "Found unusable IPv6: %1, type: %2, state: %3",
                     record->GetIpAddress(), origin, state.value_or("<unset>"));
      }
   }
   return !address.empty();
}

// Leaves netConfig null when the host has no virtual NIC manager or the query fails with a Pendrix
// exception, so callers must test it.
void QueryBackupNfcNetConfig(KltSdkClient::RpcConnection &connection,
                             const Ref<Zyl::HostSystem> &host,
                             Ref<VirtualNicManager::NetConfig> &netConfig)
{
   // Reset first, so that a config from an earlier call cannot survive the early return or a
   // swallowed exception.
   netConfig = nullptr;
   Ref<Zyl::Host::ConfigManager> configManager = host->GetConfigManager();
   if (!configManager || !configManager->GetVirtualNicManager()) {
      return;
   }
   Ref<VirtualNicManager> manager = KltSdkClient::Util::MakeStub<VirtualNicManager>(
      connection, configManager->GetVirtualNicManager());
   const Ref<Pendrix::Service::Logger> &logger = connection.GetLogger();
   try {
      netConfig = manager->QueryNetConfig(VirtualNicManager::NICTYPE_TELVARBACKUPNFC);
   } catch (const Zyl::Fault::NoPermission::Exception &) {
      logger->Log(kLogInfo, "No permission on legacy Hyxi during query net config");
   } catch (const Ferun::Fault::InvalidArgument::Exception &) {
      logger->Log(kLogInfo, "Invalid argument on legacy Hyxi during query net config");
   } catch (const Pendrix::Exception &e) {
      // Handlers are tried in order, so this general one has to stay below the two specific faults
      // to leave them their own messages.
      logger->Log(kLogWarning, "Ignore unexpected pendrix error (%1) during query net config",
                  e.what());
   } catch (...) {
      logger->Log(kLogWarning, "Unexpected error during query net config");
      // Anything not derived from Pendrix::Exception is logged and passed on, and it leaves
      // GetBackupNfcAddress too, with address already cleared.
      throw;
   }
}

void GetBackupNfcAddress(KltSdkClient::RpcConnection &connection,
                         const Ref<Zyl::Datacenter> &, const std::string &hostName,
                         const Ref<Zyl::HostSystem> &host, std::string &address)
{
   const Ref<Pendrix::Service::Logger> &logger = connection.GetLogger();
   logger->Log(kLogTrivia, "Getting dedicated NFC ip for host %1", hostName);
   // Cleared before the query, so the caller's old value is neither returned nor mistaken for a
   // find by PickIpV6Address.
   address.clear();
   Ref<VirtualNicManager::NetConfig> netConfig;
   QueryBackupNfcNetConfig(connection, host, netConfig);
   if (!netConfig) {
      logger->Log(kLogInfo, "No net config during query net config");
   } else if (netConfig->GetSelectedVnic()) {
      // Keys are tried in the order the host lists them. One that does not resolve is logged and
      // skipped, and does not end the search.
      for (const std::string &key : *netConfig->GetSelectedVnic()) {
         /* Anything but a virtual NIC under that key counts as nothing found. */
         Ref<Zyl::Host::VirtualNic> nic =
            Ferun::ResolveLink<Zyl::Host::VirtualNic>(*netConfig, key);
         if (!nic) {
            logger->Log(kLogNotice, "Fail to resolve link for vNic.");
            continue;
         }
         if (AddressOfNic(*nic, address, logger)) {
            break;
         }
         // Restores the empty string that the next NIC's search relies on.
         address.clear();
      }
   }
   // Finding nothing is a normal outcome: the caller gets an empty address and no exception.
   if (address.empty()) {
      logger->Log(kLogTrivia, "There is no dedicated NFC ip for host %1", hostName);
   } else {
      logger->Log(kLogTrivia, "Dedicated NFC ip is %1 for host %2", address, hostName);
   }
}

} // namespace YoxRuveDodCommon
