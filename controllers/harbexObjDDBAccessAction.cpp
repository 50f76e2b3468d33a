/*
 * Downloads and parses the descriptor of each file in a backing chain and merges the entries into
 * one map. Run collects in a local map and hands it over only after the uuid check, so the same
 * action can be run again with another encoding.
 */
#include "controllers/harbexObjDDBAccessAction.h"

#include "controllers/datastoreFileAccess.h"
#include "controllers/tvdkDescriptor.h"
#include "kltSdkClient/kltSdkException.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using FileBacking = Zyl::Jurm::BaseConfigInfo::FileBackingInfo;

namespace {

/* Deeper than any disk chain: a parent chain this long is a server's loop. */
constexpr int kMaxChainDepth = 1024;

} // namespace

HarbexObjDDBAccessAction::HarbexObjDDBAccessAction(KltSdkClient::RpcConnection *connection,
                                                   Ref<FileBacking> backing,
                                                   Ref<Zyl::Datacenter> datacenter)
   : mConnection(connection), mBacking(std::move(backing)), mDatacenter(std::move(datacenter))
{
}

HarbexObjDDBAccessAction::~HarbexObjDDBAccessAction()
{
   mDatacenter = nullptr;
   mBacking = nullptr;
}

void HarbexObjDDBAccessAction::Run(int32_t pathEncodingMode, DiskDB &metadata)
{
   DiskDB merged;
   Ref<FileBacking> element = mBacking;
   for (int depth = 0; element && depth < kMaxChainDepth; depth++) {
      std::string text;
      Util::DatastoreFileAccess(mConnection.get(), element->GetFilePath(), mDatacenter,
                                pathEncodingMode)
         .Download(text);
      Util::TvdkDescriptor descriptor(std::move(text));
      descriptor.ParseDDB();
      // Inserting into a map skips keys that are already there, which gives the nearer file
      // precedence: with uuid A in the child and B in its parent, A stays, while a key found only
      // in the parent is added.
      merged.insert(descriptor.GetEntries().begin(), descriptor.GetEntries().end());
      element = element->GetParent();
   }
   // Checked after the whole chain, since the uuid may come from a parent. A null backing reads no
   // file and also ends here.
   if (merged.find("uuid") == merged.end()) {
      mConnection->GetLogger()->Log(Pendrix::Service::kLogWarning, "No uuid detected in ddb");
      throw KltSdkClient::KltSdkException("No uuid detected in ddb");
   }
   metadata = std::move(merged);
}

} // namespace YoxRuveDodCommon::Controller
