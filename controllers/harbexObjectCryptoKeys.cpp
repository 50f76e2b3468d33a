/*
 * The crypto keys of a first-class disk on the host that serves it (see
 * harbexObjectDiskSpec.h): pushed under a client tag before the disk is opened over NFC,
 * removed with the same tag after.
 */
#include "controllers/harbexObjectDiskSpec.h"
#include "controllers/hostCryptoManager.h"
#include "kltSdkClient/kltSdkException.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;

namespace {

// Log prefixes in plain text; they do not follow a renamed method.
constexpr char kPush[] = "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::PushCryptoKeyToHost";
constexpr char kRemove[] =
   "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::RemoveCryptoKeyFromHost";

using KeyList = Ferun::DataArray<Zyl::Encryption::CryptoKeyId>;
using KeyResults = Ferun::DataArray<Zyl::Encryption::CryptoKeyResult>;

/* The disk's one key; empty for a disk without one, which the host then refuses. */
Ref<KeyList> DiskKeys(const Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> &backing)
{
   auto keys = Pendrix::MakeRef<KeyList>();
   if (backing->GetKeyId()) {
      keys->Append(backing->GetKeyId());
   }
   return keys;
}

/* The first record: a list without records counts as a record without success and reason. */
Ref<Zyl::Encryption::CryptoKeyResult> FirstResult(const Ref<KeyResults> &results)
{
   return results && !results->empty() ? (*results)[0] : nullptr;
}

// A missing record, a missing reason and an empty reason all give the fixed text, so the warning
// does not end in a blank.
std::string ReasonOf(const Ref<Zyl::Encryption::CryptoKeyResult> &result)
{
   if (result && result->GetReason() && !result->GetReason()->empty()) {
      return *result->GetReason();
   }
   return "Unknown Error";
}

} // namespace

// Returns only when the host has reported success; a refusal or a fault leaves as an exception, so
// the caller does not go on as if the key were there. The manager is looked up before the try
// block, so a failure there passes on without a warning from this method.
void HarbexObjectDiskSpec::PushCryptoKeyToHost(const std::string &hostName,
                                               const std::string &sslThumbprint,
                                               const std::string &clientTag)
{
   const Ref<Pendrix::Service::Logger> &logger = GetLogger();
   Ref<Zyl::Encryption::CryptoManagerHostKMS> manager =
      GetHostCryptoManager(GetConnection(), mParts.datastore, hostName, sslThumbprint);
   logger->Log(kLogInfo, "%1:UUID tag for key: %2.", kPush, clientTag);
   try {
      Ref<Zyl::Encryption::CryptoKeyResult> result =
         FirstResult(manager->PushKeysWithTag(DiskKeys(mParts.backing), clientTag));
      // At most one key is sent, so the first record decides. No record at all counts as a
      // refusal.
      if (result && result->GetSuccess()) {
         logger->Log(kLogInfo, "%1: Sent key to the host %2.", kPush, hostName);
         return;
      }
      logger->Log(kLogWarning, "%1: Send key id to the host %2 failed. Reason: %3.", kPush,
                  hostName, ReasonOf(result));
      // Thrown inside the try block, so it also passes through a handler below: the warning above
      // gives the host's reason and the handler adds its own before the exception goes on.
      throw KltSdkClient::KltSdkException("Cannot push crypto key to host");
   } catch (const Zyl::Fault::ZylFault::Exception &e) {
      // The fault handler stands before the general one so that the fault's text reaches the log.
      // The bare throw in both keeps the exception's own type.
      logger->Log(kLogWarning, "%1: failed to send key: %2.", kPush, e.what());
      throw;
   } catch (...) {
      logger->Log(kLogWarning, "%1: failed to send key: got unexpected exception.", kPush);
      throw;
   }
}

void HarbexObjectDiskSpec::RemoveCryptoKeyFromHost(const std::string &hostName,
                                                   const std::string &sslThumbprint,
                                                   const std::string &clientTag)
{
   const Ref<Pendrix::Service::Logger> &logger = GetLogger();
   std::string host = hostName;
   std::string thumbprint = sslThumbprint;
   // Host and thumbprint belong together, so an empty host name replaces both, even if a
   // thumbprint was given. With a host name given, both arguments are used as they are and the key
   // host record is not read.
   if (host.empty()) {
      KeyHostRecord keyHost = GetKeyHost();
      host = keyHost.hostName;
      thumbprint = keyHost.sslThumbprint;
   }
   logger->Log(kLogVerbose, "%1: removing the key id from the host '%2'.", kRemove, host);
   // Stands outside the try block: failing to get the manager reaches the caller, whereas a failed
   // removal is only logged.
   Ref<Zyl::Encryption::CryptoManagerHostKMS> manager =
      GetHostCryptoManager(GetConnection(), mParts.datastore, host, thumbprint);
   logger->Log(kLogInfo, "%1:UUID tag for key: %2.", kRemove, clientTag);
   try {
      Ref<Zyl::Encryption::CryptoKeyResult> result =
         FirstResult(manager->RemoveKeysWithTag(DiskKeys(mParts.backing), clientTag));
      if (result && result->GetSuccess()) {
         logger->Log(kLogInfo, "%1: Removed key id from the host %2.", kRemove, host);
      } else {
         logger->Log(kLogWarning, "%1: Remove key id from the host %2 failed. Reason: %3.",
                     kRemove, host, ReasonOf(result));
      }
   } catch (...) {
      // Removal is clean-up after the disk's use, so its failure does not become the caller's
      // error; the key may then remain on the host.
      logger->Log(kLogVerbose,
                  "%1: Failed to remove the key id from the host %2. Ignore the error.", kRemove,
                  host);
   }
}

} // namespace YoxRuveDodCommon::Controller
