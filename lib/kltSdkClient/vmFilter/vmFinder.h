/*
 * The virtual-machine finder: which machines a search specifier names.
 *
 *    Pendrix::Ref<KltSdkClient::Search::VmFinder> finder;
 *    KltSdkClient::Search::CreateVmFinder(conn, "", finder);
 *    finder->SetSearchSpec("uuid:4211d6c5-...");
 *    KltSdkClient::Search::VmList vms;
 *    finder->Find(nullptr, true, vms);
 *
 * A search validates the filter's value, asks the search index (or walks the inventory when
 * the filter cannot use the index) and, with skip-secondaries, drops the secondaries of
 * fault-tolerant pairs (one summary read per machine found).
 *
 * With a cache file path, searches by IP address keep a lookup cache: after a search that
 * found exactly one machine the file maps the search's key ("ipaddr:" + the value as
 * written) to "uuid:" + that machine's UUID, and a later search with the same key that finds
 * nothing repeats the search by that UUID. The cache is updated before secondaries are
 * dropped, so an address shared by both machines of a fault-tolerant pair names two machines
 * and is not cached.
 */
#pragma once

#include <string>

#include "kltSdkClient/vmFilter/ipCache.h"
#include "kltSdkClient/vmFilter/locators.h"
#include "kltSdkClient/vmFilter/vmFilter.h"

namespace KltSdkClient::Search {

class VmFinder : public virtual Pendrix::Object {
public:
   ~VmFinder() override = default;
   /* Installs the filter (may be null). */
   virtual void SetFilter(const Pendrix::Ref<VmFilter> &filter) = 0;
   /* Parses the specifier (its exceptions propagate) and installs its filter. */
   virtual void SetSearchSpec(const std::string &spec) = 0;
   /* The machines of the installed filter, replacing what the result list held. */
   virtual void Find(const Pendrix::Ref<Ferun::MoRef> &root, bool skipSecondaries,
                     VmList &result) = 0;
};

/* Holds the connection and the filter of one search; the locator takes both from it. */
class VmIterator : public Pendrix::ObjectImpl {
public:
   VmIterator(Pendrix::Ref<RpcConnection> conn, Pendrix::Ref<VmFilter> filter);

   const Pendrix::Ref<RpcConnection> &GetConnection() const { return mConn; }
   const Pendrix::Ref<VmFilter> &GetFilter() const { return mFilter; }

private:
   Pendrix::Ref<RpcConnection> mConn;
   Pendrix::Ref<VmFilter> mFilter;
   Pendrix::Ref<Pendrix::Service::Logger> mLogger;
};

class VmFinderImpl : public Pendrix::ObjectImpl, public VmFinder {
public:
   VmFinderImpl(Pendrix::Ref<RpcConnection> conn, std::string cacheFilePath);

   void SetFilter(const Pendrix::Ref<VmFilter> &filter) override;
   void SetSearchSpec(const std::string &spec) override;
   void Find(const Pendrix::Ref<Ferun::MoRef> &root, bool skipSecondaries,
             VmList &result) override;

   /* The filter's kind, ":" and its value as written ("ipaddr:backup01"). */
   static std::string MakeCacheKey(const VmFilter &filter);

private:
   void LookupInCache(const Pendrix::Ref<Ferun::MoRef> &root, bool skipSecondaries,
                      VmList &result);
   void UpdateCache(const VmList &result);
   void RemoveFromCache(const std::string &key);
   void SkipFtSecondaries(VmList &result);

   Pendrix::Ref<RpcConnection> mConn;
   std::string mCacheFilePath;
   Pendrix::Ref<IpCache::IpCache> mCache;
   Pendrix::Ref<VmFilter> mFilter;
   std::string mSearchValue;
   bool mCacheEnabled = false;
};

/* A finder on the connection; an empty path means no cache. Replaces what finder held. */
void CreateVmFinder(const Pendrix::Ref<RpcConnection> &conn, const std::string &cacheFilePath,
                    Pendrix::Ref<VmFinder> &finder);

/*
 * Exactly one machine for the specifier (fault-tolerance secondaries skipped), or
 * KltSdkException "Could not find virtual machine specified by <spec>" / "Specifier <spec>
 * matches more than one VM.".
 */
void FindUniqueVm(const Pendrix::Ref<RpcConnection> &conn, const std::string &spec,
                  const std::string &cacheFilePath, Pendrix::Ref<Ferun::MoRef> &vm);

} // namespace KltSdkClient::Search
