/*
 * The filter base classes, the registry of kinds and the specifier parser.
 */
#include "kltSdkClient/vmFilter/vmFilter.h"

#include "base/utilMem.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/vmFilter/vmFilterKinds.h"

namespace KltSdkClient::Search {

// The explicit range test keeps the result independent of the C locale, which tolower would
// follow. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through.
std::string Detail::AsciiLower(std::string text)
{
   for (char &c : text) {
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   return text;
}

using Detail::AsciiLower;

VmFilter::VmFilter(std::string value, const std::string &kind)
   : mValue(std::move(value)), mKind(AsciiLower(kind))
{
}

void VmFilter::ValidateValue()
{
   // Accepts any value, even an empty one. The copy is still needed: NameVmFilter inherits this
   // and compares machine names with the normalised value, which is empty until this runs.
   mNormalizedValue = mValue;
}

void VmFilter::RequireValue() const
{
   if (mValue.empty()) {
      throw KltSdkException(kInvalidSearchCriteriaText);
   }
}

bool VmFilter::FindAll(const Pendrix::Ref<RpcConnection> &, const Pendrix::Ref<Ferun::MoRef> &,
                       MoRefList &)
{
   return false;
}

bool VmFilter::FindOne(const Pendrix::Ref<RpcConnection> &, const Pendrix::Ref<Ferun::MoRef> &,
                       Pendrix::Ref<Ferun::MoRef> &)
{
   return false;
}

bool VmSearchIndexFilter::Matches(const Pendrix::Ref<Zyl::VirtualMachine> &)
{
   NOT_IMPLEMENTED();
}

Pendrix::Ref<Zyl::SearchIndex> VmSearchIndexFilter::GetSearchIndex(
   const Pendrix::Ref<RpcConnection> &conn)
{
   conn->GetLogger()->Log(5, "Performing SearchIndex find.");
   Pendrix::Ref<Zyl::ServiceInstance> instance(conn->GetServiceInstance());
   Pendrix::Ref<Zyl::ServiceContent> content = instance->RetrieveServiceContent();
   // A null service content also ends as a null index, so the one check below covers both cases.
   Pendrix::Ref<Ferun::MoRef> index = content ? content->GetSearchIndex() : nullptr;
   if (!index) {
      throw KltSdkException("The server has no search index.");
   }
   return Util::MakeStub<Zyl::SearchIndex>(*conn, index);
}

bool VmSearchIndexFilter::FindAll(const Pendrix::Ref<RpcConnection> &conn,
                                  const Pendrix::Ref<Ferun::MoRef> &root, MoRefList &list)
{
   // Cleared before the server is asked, so a search that throws leaves no machines from an
   // earlier one.
   list.clear();
   FindAllByKind(conn, GetSearchIndex(conn), root, list);
   // True even when nothing was found: an empty list is the final answer and must not start an
   // inventory walk.
   return true;
}

bool VmSearchIndexFilter::FindOne(const Pendrix::Ref<RpcConnection> &conn,
                                  const Pendrix::Ref<Ferun::MoRef> &root,
                                  Pendrix::Ref<Ferun::MoRef> &result)
{
   result.reset();
   FindOneByKind(conn, GetSearchIndex(conn), root, result);
   return true;
}

void RegisterFilterFactory(FilterRegistry &registry, const std::string &kind,
                           VmFilterFactory factory)
{
   // Lower-casing here matches what SplitSearchSpec does to the kind, so "PowerState" is stored
   // and looked up as "powerstate". A key stored in mixed case would never be found.
   registry[AsciiLower(kind)] = factory;
}

FilterRegistry &GetFilterRegistry()
{
   // Built once and never deleted, so the reference stays valid through static destruction at
   // exit.
   static FilterRegistry *registry = [] {
      auto *r = new FilterRegistry;
      RegisterFilterFactory(*r, "No", MakeNoVmFilter);
      RegisterFilterFactory(*r, "Any", MakeAnyVmFilter);
      RegisterFilterFactory(*r, "PowerState", MakePowerStateVmFilter);
      RegisterFilterFactory(*r, "Name", MakeNameVmFilter);
      RegisterFilterFactory(*r, "IpAddr", MakeIpAddrVmFilter);
      RegisterFilterFactory(*r, "Uuid", MakeUuidVmFilter);
      RegisterFilterFactory(*r, "Wyv", MakeWyvVmFilter);
      RegisterFilterFactory(*r, "MoRef", MakeMoRefVmFilter);
      return r;
   }();
   return *registry;
}

void SplitSearchSpec(const std::string &spec, std::string &kind, std::string &value)
{
   // Later colons stay in the value: "Wyv:[ds1] a:b" gives "wyv" and "[ds1] a:b". "Uuid" and
   // "Uuid:" both give an empty value.
   size_t colon = spec.find(':');
   if (colon == std::string::npos) {
      kind = AsciiLower(spec);
      value.clear();
   } else {
      kind = AsciiLower(spec.substr(0, colon));
      value = spec.substr(colon + 1);
   }
}

void ParseSearchSpec(const std::string &spec, Pendrix::Ref<VmFilter> &filter)
{
   std::string kind;
   std::string value;
   SplitSearchSpec(spec, kind, value);
   const FilterRegistry &registry = GetFilterRegistry();
   auto it = registry.find(kind);
   if (it == registry.end()) {
      throw KltSdkException("Invalid search specifier: " + spec);
   }
   // Assigned last, so an unknown kind leaves the caller's filter as it was.
   filter = it->second(value);
}

} // namespace KltSdkClient::Search
