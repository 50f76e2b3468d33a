/*
 * The filters that answer through the search index: IpAddr, Uuid, Wyv and MoRef.
 *
 * The search index answers "not found" with an unset reference or an empty list, so a fault
 * from it is a real failure (a lost connection, a missing permission) and reaches the caller
 * rather than being read as "no such machine".
 */
#include "ferun/ferunFaults.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/clientUtil.h"
#include "kltSdkClient/vmFilter/locators.h"
#include "kltSdkClient/vmFilter/vmFilterKinds.h"

namespace KltSdkClient::Search {

using Pendrix::Ref;

namespace {

/* The VM-search flag of the search index: only virtual machines are looked for. */
constexpr bool kVmSearch = true;

// Drops unset references, so the finders below do not add null entries to a result list.
void AppendFound(const Ref<Ferun::MoRef> &found, MoRefList &list)
{
   if (found) {
      list.push_back(found);
   }
}

// Adds to what the list already holds; an unset array counts as nothing found.
void AppendAll(const Ref<Ferun::DataArray<Ferun::MoRef>> &found, MoRefList &list)
{
   if (!found) {
      return;
   }
   for (const Ref<Ferun::MoRef> &ref : *found) {
      AppendFound(ref, list);
   }
}

} // namespace

// ---- IpAddr -----------------------------------------------------------------------------

void IpAddrVmFilter::ValidateValue()
{
   RequireValue();
   // The name is resolved once here and both finders use the stored address, so validation has to
   // run before them. An unknown name ends in the exception of ResolveHostAddress.
   SetNormalizedValue(Util::ResolveHostAddress(GetValue()));
}

void IpAddrVmFilter::FindOneByKind(const Ref<RpcConnection> &, const Ref<Zyl::SearchIndex> &index,
                                   const Ref<Ferun::MoRef> &root, Ref<Ferun::MoRef> &result)
{
   result = index->FindByIp(root, GetNormalizedValue(), kVmSearch);
}

void IpAddrVmFilter::FindAllByKind(const Ref<RpcConnection> &, const Ref<Zyl::SearchIndex> &index,
                                   const Ref<Ferun::MoRef> &root, MoRefList &list)
{
   AppendAll(index->FindAllByIp(root, GetNormalizedValue(), kVmSearch), list);
}

// ---- Uuid -------------------------------------------------------------------------------

void UuidVmFilter::ValidateValue()
{
   RequireValue();
   SetNormalizedValue(GetValue());
}

// The same two flags go to this call and to the one for all matches, so both search by the same
// rule.
void UuidVmFilter::FindOneByKind(const Ref<RpcConnection> &, const Ref<Zyl::SearchIndex> &index,
                                 const Ref<Ferun::MoRef> &root, Ref<Ferun::MoRef> &result)
{
   result = index->FindByUuid(root, GetNormalizedValue(), kVmSearch, false);
}

void UuidVmFilter::FindAllByKind(const Ref<RpcConnection> &conn,
                                 const Ref<Zyl::SearchIndex> &index,
                                 const Ref<Ferun::MoRef> &root, MoRefList &list)
{
   list.clear();
   Ref<Ferun::MoRef> first;
   // The single lookup acts as a gate: when it finds nothing, the list stays empty and the second
   // call is not made. Its match is not appended, because the second search covers it and it would
   // appear twice.
   FindOneByKind(conn, index, root, first);
   if (!first) {
      return;
   }
   AppendAll(index->FindAllByUuid(root, GetNormalizedValue(), kVmSearch, false), list);
}

// ---- Wyv --------------------------------------------------------------------------------

void WyvVmFilter::ValidateValue()
{
   RequireValue();
   SetNormalizedValue(GetValue());
}

void WyvVmFilter::FindOneByKind(const Ref<RpcConnection> &conn, const Ref<Zyl::SearchIndex> &index,
                                const Ref<Ferun::MoRef> &root, Ref<Ferun::MoRef> &result)
{
   // With a root one lookup is enough. Without one, the path is tried in each datacenter the
   // locator collects.
   if (root) {
      result = index->FindByDatastorePath(root, GetNormalizedValue());
      return;
   }
   MoRefList datacenters;
   Ref<DatacenterLocator> locator = Pendrix::MakeRef<DatacenterLocator>(conn, datacenters);
   // Passing false lets the walk collect the datacenters of the whole inventory, not just the
   // first one met in a folder.
   locator->Traverse(false);
   // Clears whatever the caller passed in, so an inventory without datacenters gives an unset
   // result.
   result.reset();
   for (const Ref<Ferun::MoRef> &dc : datacenters) {
      result = index->FindByDatastorePath(dc, GetNormalizedValue());
      // The first datacenter with a match wins, in walk order: if the same path exists in the
      // second and third, the third is not asked.
      if (result) {
         return;
      }
   }
}

// Yields one machine at most, even when several datacenters know the path, because it builds on
// the single lookup.
void WyvVmFilter::FindAllByKind(const Ref<RpcConnection> &conn, const Ref<Zyl::SearchIndex> &index,
                                const Ref<Ferun::MoRef> &root, MoRefList &list)
{
   Ref<Ferun::MoRef> found;
   FindOneByKind(conn, index, root, found);
   AppendFound(found, list);
}

// ---- MoRef ------------------------------------------------------------------------------

void MoRefVmFilter::ValidateValue()
{
   RequireValue();
   SetNormalizedValue(GetValue());
}

// Neither the index nor the root takes part: the value itself becomes the reference, so a root
// does not narrow this search.
void MoRefVmFilter::FindOneByKind(const Ref<RpcConnection> &conn, const Ref<Zyl::SearchIndex> &,
                                  const Ref<Ferun::MoRef> &, Ref<Ferun::MoRef> &result)
{
   Ref<Zyl::VirtualMachine> vm = Util::MakeStub<Zyl::VirtualMachine>(*conn, GetNormalizedValue());
   try {
      // The configuration is thrown away; the read is there to make the server look the object up,
      // since building the stub does not show that it exists.
      vm->GetConfig();
   } catch (const Ferun::Fault::ManagedObjectNotFound::Exception &) {
      // Only the not-found fault means "no such machine"; other faults pass to the caller. The
      // result is left untouched here, so it has to be unset beforehand.
      conn->GetLogger()->Log(5, "MoRef %1 is not a valid virtual machine MoRef.", GetValue());
      return;
   }
   result = vm->GetMoRef();
   conn->GetLogger()->Log(5, "MoRef %1 is a valid virtual machine.", GetValue());
}

void MoRefVmFilter::FindAllByKind(const Ref<RpcConnection> &conn,
                                  const Ref<Zyl::SearchIndex> &index,
                                  const Ref<Ferun::MoRef> &root, MoRefList &list)
{
   // Starts unset, as the lookup needs, so an unknown reference appends nothing.
   Ref<Ferun::MoRef> found;
   FindOneByKind(conn, index, root, found);
   AppendFound(found, list);
}

// ---- factories --------------------------------------------------------------------------

Ref<VmFilter> MakeIpAddrVmFilter(const std::string &value)
{
   // This and the next three factories return the base type, so callers pick a kind without naming
   // its class.
   return Pendrix::MakeRef<IpAddrVmFilter>(value);
}

Ref<VmFilter> MakeUuidVmFilter(const std::string &value)
{
   return Pendrix::MakeRef<UuidVmFilter>(value);
}

Ref<VmFilter> MakeWyvVmFilter(const std::string &value)
{
   return Pendrix::MakeRef<WyvVmFilter>(value);
}

Ref<VmFilter> MakeMoRefVmFilter(const std::string &value)
{
   return Pendrix::MakeRef<MoRefVmFilter>(value);
}

} // namespace KltSdkClient::Search
