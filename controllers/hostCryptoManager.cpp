/*
 * Finds the host that serves a datastore under a given name and thumbprint, and gets the crypto
 * manager through which that host's keys are handled. GetHostCryptoManager first calls
 * FindDatastoreHost, then brings the host towards the safe crypto state, and only then fetches the
 * manager and checks its kind. A missing host is a plain null from the search but an exception
 * from GetHostCryptoManager.
 */
#include "controllers/hostCryptoManager.h"

#include <algorithm>
#include <cctype>

#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/hexDigits.h"
#include "pendrix/sleep.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;

namespace {

/* The name the compiler gives a function of an unnamed namespace, as support knows it. */
constexpr char kGetHostCryptoManager[] = "`anonymous-namespace'::GetHostCryptoManager";
constexpr int kSafeStatePolls = 10;
constexpr uint64_t kPollIntervalUsecs = 1000000;

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// lambda takes unsigned char since std::tolower is undefined for negative values, which a plain
// char above 127 can give.
bool EqualsIgnoringCase(const std::string &a, const std::string &b)
{
   return a.size() == b.size() &&
          std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
          });
}

/* Unset, or the safe state: nothing to wait for. */
bool IsSafeOrUnknown(const Ref<Zyl::Host::RuntimeInfo> &runtime)
{
   return !runtime || !runtime->GetCryptoState() ||
          *runtime->GetCryptoState() == Zyl::HostSystem::CRYPTOSTATE_SAFE;
}

} // namespace

Ref<Zyl::HostSystem> FindDatastoreHost(KltSdkClient::RpcConnection &connection,
                                       const Ref<Ferun::MoRef> &datastore,
                                       const std::string &hostName,
                                       const std::string &sslThumbprint)
{
   Ref<Ferun::DataArray<Zyl::Datastore::HostMount>> mounts =
      KltSdkClient::Util::MakeStub<Zyl::Datastore>(connection, datastore)->GetHost();
   if (!mounts) {
      return nullptr;
   }
   for (const Ref<Zyl::Datastore::HostMount> &mount : *mounts) {
      const Ref<Zyl::Host::MountInfo> info = mount ? mount->GetMountInfo() : nullptr;
      // An unset mounted or accessible flag counts as false. Testing the mount before making the
      // host stub spares a summary read for hosts that could not serve the disk anyway.
      if (!info || !info->GetMounted().value_or(false) || !info->GetAccessible().value_or(false) ||
          !mount->GetKey()) {
         continue;
      }
      Ref<Zyl::HostSystem> host =
         KltSdkClient::Util::MakeStub<Zyl::HostSystem>(connection, mount->GetKey());
      Ref<Zyl::Host::Summary> summary = host->GetSummary();
      Ref<Zyl::Host::ConfigSummary> config = summary ? summary->GetConfig() : nullptr;
      if (!config || !config->GetSslThumbprint()) {
         continue;
      }
      // Both name and thumbprint must match, so a host of the same name with another certificate
      // is passed over. Only the summary's name is bracketed here; an IPv6 hostName has to arrive
      // with its brackets.
      if (EqualsIgnoringCase(BracketIpv6Address(config->GetName()), hostName) &&
          EqualsIgnoringCase(*config->GetSslThumbprint(), sslThumbprint)) {
         return host;
      }
   }
   return nullptr;
}

Ref<Zyl::Encryption::CryptoManagerHostKMS> GetHostCryptoManager(
   KltSdkClient::RpcConnection &connection, const Ref<Ferun::MoRef> &datastore,
   const std::string &hostName, const std::string &sslThumbprint)
{
   const Ref<Pendrix::Service::Logger> &logger = connection.GetLogger();
   Ref<Zyl::HostSystem> host = FindDatastoreHost(connection, datastore, hostName, sslThumbprint);
   if (!host) {
      logger->Log(kLogWarning, "%1: cannot find the host by name '%2'.", kGetHostCryptoManager,
                  hostName);
      throw KltSdkClient::KltSdkException("cannot find the host");
   }

   if (!IsSafeOrUnknown(host->GetRuntime())) {
      // The key configuration is requested once, before the polling, and the loop then only
      // watches its effect. The counter runs from 9 down to 0, so a host that never becomes safe
      // is read ten times here, after the first read above, and sleeps ten times one second, the
      // last sleep following the line with 0 attempts left.
      host->ConfigureCryptoKey(nullptr);
      /* A host still not safe after the last poll is used anyway. */
      for (int left = kSafeStatePolls - 1; left >= 0; left--) {
         if (IsSafeOrUnknown(host->GetRuntime())) {
            break;
         }
         logger->Log(kLogVerbose,
                     "%1: waiting for host entering cytpto safe state. (%2 attempts left)",
                     kGetHostCryptoManager, left);
         Pendrix::System::UncheckedSleep(kPollIntervalUsecs);
      }
   }

   Ref<Zyl::Host::ConfigManager> configManager = host->GetConfigManager();
   Ref<Ferun::MoRef> reference = configManager ? configManager->GetCryptoManager() : nullptr;
   Ref<Zyl::Encryption::CryptoManager> manager =
      reference ? KltSdkClient::Util::MakeStub<Zyl::Encryption::CryptoManager>(connection,
                                                                                reference)
                : nullptr;
   // The managed type is checked before the StubCast below, so that the host KMS calls are made
   // only on a manager that has them.
   if (!manager ||
       !manager->GetManagedType().IsA(Zyl::Encryption::CryptoManagerHostKMS::StaticType())) {
      throw KltSdkClient::KltSdkException(
         "cannot cast the crypto manager to CryptoManagerHostKMS");
   }
   return Ferun::StubCast<Zyl::Encryption::CryptoManagerHostKMS>(manager);
}

} // namespace YoxRuveDodCommon::Controller
