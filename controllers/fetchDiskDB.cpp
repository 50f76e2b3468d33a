/*
 * Runs the action at most twice and writes encodingMode only after a run has returned, so a failed
 * read never records a mode.
 */
#include "controllers/fetchDiskDB.h"

#include "controllers/datastoreFileAccess.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/util/serverInfo.h"

namespace YoxRuveDodCommon::Util {

void FetchDiskDB(Pendrix::Ref<KltSdkClient::RpcConnection> connection, TvdkAccessAction &action,
                 int32_t &encodingMode, Controller::DiskDB &metadata)
{
   const Pendrix::Ref<Pendrix::Service::Logger> &logger = connection->GetLogger();
   try {
      action.Run(kDoubleEncoding, metadata);
      encodingMode = kDoubleEncoding;
      return;
   } catch (const KltSdkClient::KltSdkException &e) {
      logger->Log(Pendrix::Service::kLogNotice, "Fail to fetch ddb with double encoding, error(%1)",
                  e.what());
      // The action may have put entries in the map before it threw; clearing keeps them out of the
      // second attempt and out of the tolerated empty result.
      metadata.clear();
   }
   // Asked only after a failure, so a disk that reads at the first attempt costs no version query.
   if (!IsApiVersion67(connection)) {
      return;
   }
   try {
      action.Run(kSingleEncoding, metadata);
      encodingMode = kSingleEncoding;
   } catch (const KltSdkClient::KltSdkException &e) {
      logger->Log(Pendrix::Service::kLogWarning,
                  "Fail to fetch ddb with single encoding, error(%1)", e.what());
      metadata.clear();
      throw;
   }
}

} // namespace YoxRuveDodCommon::Util
