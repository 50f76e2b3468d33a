/*
 * Builds one disk's metadata from the descriptors along its backing chain. WyvDiskSpec::GetDiskDB
 * makes the action with a borrowed backing pointer and hands it to FetchDiskDB; Run then downloads
 * and parses one descriptor per chain element into a local map. The caller's map is assigned only
 * after the uuid check, so a run that throws leaves it as it was.
 */
#include "controllers/wyvDDBAccessAction.h"

#include "controllers/datastoreFileAccess.h"
#include "controllers/tvdkDescriptor.h"
#include "controllers/wyvDiskSpec.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/snapshotInfoChain.h"
#include "kltSdkClient/util/hexDigits.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Zyl::Vm::Device::VirtualDevice;

WyvDDBAccessAction::WyvDDBAccessAction(KltSdkClient::RpcConnection *connection,
                                       const VirtualDevice::FileBackingInfo *backing,
                                       Ref<Zyl::Datacenter> datacenter)
   : mConnection(connection), mBacking(backing), mDatacenter(std::move(datacenter))
{
}

WyvDDBAccessAction::~WyvDDBAccessAction() = default;

void WyvDDBAccessAction::Run(int32_t pathEncodingMode, DiskDB &metadata)
{
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   Ref<VirtualDevice::FileBackingInfo> own(const_cast<VirtualDevice::FileBackingInfo *>(mBacking));
   DiskDB merged;
   for (Ref<VirtualDevice::FileBackingInfo> element = own; element;
        element = KltSdkClient::Snapshot::GetParentBacking(element)) {
      std::string text;
      Util::DatastoreFileAccess(mConnection.get(), element->GetFileName(), mDatacenter,
                                pathEncodingMode)
         .Download(text);
      Util::TvdkDescriptor descriptor(std::move(text));
      descriptor.ParseDDB();
      // Insert skips keys that are already present. If the child has uuid A and its parent uuid B,
      // A stays, because the walk starts at the child.
      merged.insert(descriptor.GetEntries().begin(), descriptor.GetEntries().end());
   }
   auto uuid = merged.find("uuid");
   if (uuid == merged.end()) {
      logger->Log(Pendrix::Service::kLogWarning, "No uuid detected in ddb");
      throw KltSdkClient::KltSdkException("No uuid detected in ddb");
   }
   // A backing kind without a UUID gives an empty string here, which at most causes the notice
   // below and does not stop the run.
   std::string serverUuid = BackingDiskUuid(own);
   if (KeepHexDigits(serverUuid) != KeepHexDigits(uuid->second)) {
      logger->Log(Pendrix::Service::kLogNotice,
                  "Mismatched uuid (%1 vs %2) detected from tvdk downloaded", serverUuid,
                  uuid->second);
   }
   metadata = std::move(merged);
}

} // namespace YoxRuveDodCommon::Controller
