/*
 * Takes the file backing out of a disk's configuration and searches it and its parents for a path,
 * working only on the object already in memory.
 */
#include "controllers/harbexObjectBacking.h"

#include "ferun/dataObject.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using FileBacking = Zyl::Jurm::BaseConfigInfo::FileBackingInfo;

namespace {

/* Deeper than any disk chain: a parent chain this long is a server's loop. */
constexpr int kMaxChainDepth = 1024;

} // namespace

Ref<FileBacking> GetHarbexObjectFileBacking(const Ref<Zyl::Jurm::HarbexObject> &object)
{
   if (!object || !object->GetConfig()) {
      return nullptr;
   }
   return Ferun::DynamicCast<FileBacking>(object->GetConfig()->GetBacking());
}

Ref<FileBacking> FindHarbexObjectFileBacking(const Ref<Zyl::Jurm::HarbexObject> &object,
                                             const std::string &path)
{
   Ref<FileBacking> backing = GetHarbexObjectFileBacking(object);
   // Depth 0 is the disk's own file. A disk without a file backing skips the loop, and a looping
   // chain ends in null after 1024 comparisons.
   for (int depth = 0; backing && depth < kMaxChainDepth; depth++) {
      if (backing->GetFilePath() == path) {
         return backing;
      }
      backing = backing->GetParent();
   }
   return nullptr;
}

} // namespace YoxRuveDodCommon::Controller
