/*
 * Turns a search specifier into a list of machines. A filter must be installed before a search,
 * which validates it, passes it to a locator and then updates the IP cache or, when nothing was
 * found, tries the specifier cached under the same key. That second try runs on a finder of its
 * own, leaving this one's filter in place. Secondaries are dropped last, and the unique-machine
 * search counts what remains.
 */
#include "kltSdkClient/vmFilter/vmFinder.h"

#include "base/utilMem.h"
#include "ferun/ferunFaults.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/util/clientUtil.h"
#include "pendrix/app.h"

namespace KltSdkClient::Search {

using Pendrix::Ref;

VmIterator::VmIterator(Ref<RpcConnection> conn, Ref<VmFilter> filter)
   : mConn(std::move(conn)), mFilter(std::move(filter)),
     mLogger(Pendrix::Service::GetApp()->GetLogger()->CreateLogger("VmIterator"))
{
}

VmFinderImpl::VmFinderImpl(Ref<RpcConnection> conn, std::string cacheFilePath)
   : mConn(std::move(conn)), mCacheFilePath(std::move(cacheFilePath))
{
}

std::string VmFinderImpl::MakeCacheKey(const VmFilter &filter)
{
   // The value keeps its case, so "IpAddr:Backup01" and "ipaddr:backup01" have separate entries.
   // Using the value as written also lets the key be built before validation.
   return filter.GetKind() + ":" + filter.GetValue();
}

void VmFinderImpl::SetFilter(const Ref<VmFilter> &filter)
{
   if (filter) {
      std::string kind;
      SplitSearchSpec(MakeCacheKey(*filter), kind, mSearchValue);
      mCacheEnabled = kind == "ipaddr";
   } else {
      mSearchValue.clear();
   }
   mFilter = filter;
}

void VmFinderImpl::SetSearchSpec(const std::string &spec)
{
   // Parsing into a local keeps the earlier filter installed when the parser throws.
   Ref<VmFilter> filter;
   ParseSearchSpec(spec, filter);
   SetFilter(filter);
}

void VmFinderImpl::Find(const Ref<Ferun::MoRef> &root, bool skipSecondaries, VmList &result)
{
   VERIFY(mFilter);
   std::string key = MakeCacheKey(*mFilter);
   if (mCacheEnabled && !mCacheFilePath.empty()) {
      mCache = Pendrix::MakeRef<IpCache::IpCache>();
      if (mCache->Load(mCacheFilePath) != 0) {
         mConn->GetLogger()->Log(4, "Could not attach to cache file %1", mCacheFilePath);
      }
   }
   try {
      // Must run before the locator, because filters match against the normalised value set here.
      // A failure also drops the key's cache entry, and the original exception goes on to the
      // caller.
      mFilter->ValidateValue();
   } catch (...) {
      RemoveFromCache(key);
      throw;
   }

   Ref<VmIterator> iterator = Pendrix::MakeRef<VmIterator>(mConn, mFilter);
   Ref<VirtualMachineLocator> locator = Pendrix::MakeRef<VirtualMachineLocator>(
      iterator->GetConnection(), root, iterator->GetFilter());
   locator->Locate();
   result = locator->GetFound();

   // Tested before secondaries are dropped, so a result of secondaries alone counts as found and
   // skips the cached look-up.
   if (result.empty()) {
      LookupInCache(root, skipSecondaries, result);
   } else {
      UpdateCache(result);
   }
   if (skipSecondaries) {
      SkipFtSecondaries(result);
   }
}

void VmFinderImpl::LookupInCache(const Ref<Ferun::MoRef> &root, bool skipSecondaries,
                                 VmList &result)
{
   if (!mCache) {
      return;
   }
   const Ref<Pendrix::Service::Logger> &logger = mConn->GetLogger();
   logger->Log(5, "Looking up %1 in cache.", mSearchValue);
   std::string key = MakeCacheKey(*mFilter);
   std::string cached;
   if (mCache->Lookup(key, cached) != 0) {
      logger->Log(5, "Key %1 not found in cache.", key);
      return;
   }
   logger->Log(5, "Performing cached lookup: %1 -> %2", key, cached);
   /* The second finder has no cache, so a cached look-up never leads to another one. */
   Ref<VmFinder> second;
   CreateVmFinder(mConn, "", second);
   // The cached text is a whole specifier, "uuid:" and a UUID, so it is parsed like one from a
   // caller.
   second->SetSearchSpec(cached);
   second->Find(root, skipSecondaries, result);
}

void VmFinderImpl::UpdateCache(const VmList &result)
{
   if (!mCache) {
      return;
   }
   std::string key = MakeCacheKey(*mFilter);
   if (result.size() == 1) {
      // A method fault here is only logged, since the search itself succeeded; an entry stored
      // earlier then stays.
      try {
         Ref<Zyl::Vm::ConfigInfo> config = result[0]->GetConfig();
         if (!config) {
            throw Ferun::Fault::SystemError::Exception("Internal error");
         }
         mCache->Set(key, "uuid:" + config->GetUuid());
      } catch (const Ferun::MethodFault::Exception &e) {
         mConn->GetLogger()->Log(
            4, "Could not update cache: No config info for VM was available. (%1)",
            e.GetMessage());
      }
   } else {
      // Several machines now answer to the key, so an earlier mapping to one UUID no longer holds.
      mCache->Remove(key);
   }
   if (mCache->Flush() != 0) {
      mConn->GetLogger()->Log(4, "Could not update cache.");
   }
}

void VmFinderImpl::RemoveFromCache(const std::string &key)
{
   if (!mCache) {
      return;
   }
   mConn->GetLogger()->Log(5, "Removing %1 from cache.", key);
   mCache->Remove(key);
   mCache->Flush();
}

void VmFinderImpl::SkipFtSecondaries(VmList &result)
{
   VmList kept;
   for (const Ref<Zyl::VirtualMachine> &vm : result) {
      if (Util::IsFtSecondary(vm)) {
         mConn->GetLogger()->Log(
            7, "Ignoring virtual machine %1 since it is a secondary for an FT VM.",
            vm->GetMoRef()->GetId());
      } else {
         kept.push_back(vm);
      }
   }
   result = std::move(kept);
}

void CreateVmFinder(const Ref<RpcConnection> &conn, const std::string &cacheFilePath,
                    Ref<VmFinder> &finder)
{
   finder = Ref<VmFinder>(new VmFinderImpl(conn, cacheFilePath));
}

void FindUniqueVm(const Ref<RpcConnection> &conn, const std::string &spec,
                  const std::string &cacheFilePath, Ref<Ferun::MoRef> &vm)
{
   Ref<VmFinder> finder;
   CreateVmFinder(conn, cacheFilePath, finder);
   finder->SetSearchSpec(spec);
   VmList found;
   // Secondaries go before the count, so a fault-tolerant pair sharing an address is one match,
   // not two. The output is set only after both checks and keeps its old value when either throws.
   finder->Find(nullptr, true, found);
   if (found.empty()) {
      throw KltSdkException("Could not find virtual machine specified by " + spec);
   }
   if (found.size() > 1) {
      throw KltSdkException("Specifier " + spec + " matches more than one VM.");
   }
   vm = found[0]->GetMoRef();
}

} // namespace KltSdkClient::Search
