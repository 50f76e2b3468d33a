/*
 * Virtual-machine filters and search specifiers.
 *
 * A search specifier is a kind, a colon and a value ("Uuid:4211...", "MoRef:vm-12",
 * "IpAddr:backup01", "Any"). The kind picks a filter class through a process-wide registry;
 * the filter checks its value (ValidateValue), finds its machines through the server's search
 * index when it can (FindAll/FindOne answer true), and otherwise tells for each machine met
 * on an inventory walk whether it matches (Matches).
 *
 * Server calls: the walk filters read one property per machine they are asked about (Name
 * the name, PowerState the power state); the index filters read the service content once and
 * call the search index once or twice per search (MoRef reads the machine's configuration
 * instead).
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ferun/moRef.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {
class RpcConnection;
}

namespace KltSdkClient::Search {

/* The server-facing text for a specifier kind given without a value (trailing blank included). */
inline constexpr const char kInvalidSearchCriteriaText[] = "Invalid search criteria specification ";

using MoRefList = std::vector<Pendrix::Ref<Ferun::MoRef>>;

class VmFilter : public virtual Pendrix::ObjectImpl {
public:
   ~VmFilter() override = default;

   /* Checks the value and sets the normalised value; throws KltSdkException when it is bad. */
   virtual void ValidateValue();
   /* Whether the machine matches; a server call through the machine's stub. */
   virtual bool Matches(const Pendrix::Ref<Zyl::VirtualMachine> &vm) = 0;
   /*
    * The machines of the filter through the search index: true when the filter answered that
    * way (the list holds the result), false when the caller must walk the inventory. The root
    * is the datacenter the search is restricted to (null: the whole inventory).
    */
   virtual bool FindAll(const Pendrix::Ref<RpcConnection> &conn,
                        const Pendrix::Ref<Ferun::MoRef> &root, MoRefList &list);
   virtual bool FindOne(const Pendrix::Ref<RpcConnection> &conn,
                        const Pendrix::Ref<Ferun::MoRef> &root, Pendrix::Ref<Ferun::MoRef> &result);
   /* A walk may stop at the first match. */
   virtual bool StopAtFirstMatch() = 0;
   /* How many walk passes the locator runs; zero or less: none. */
   virtual int32_t GetPassCount() { return 1; }

   /* The value exactly as written after the first colon of the specifier. */
   const std::string &GetValue() const { return mValue; }
   /* Set by ValidateValue; empty before. */
   const std::string &GetNormalizedValue() const { return mNormalizedValue; }
   /* The kind name in lower case ("ipaddr"). */
   const std::string &GetKind() const { return mKind; }
   int32_t GetPassNumber() const { return mPassNumber; }
   void IncrementPassNumber() { mPassNumber++; }

protected:
   VmFilter(std::string value, const std::string &kind);

   /* Throws kInvalidSearchCriteriaText when the value is empty. */
   void RequireValue() const;
   void SetNormalizedValue(std::string value) { mNormalizedValue = std::move(value); }

private:
   std::string mValue;
   std::string mNormalizedValue;
   std::string mKind;
   int32_t mPassNumber = 0;
};

/* Filters that answer through the server's search index and never walk. */
class VmSearchIndexFilter : public VmFilter {
public:
   /* Internal consistency: the locator never asks an index filter about one machine. */
   bool Matches(const Pendrix::Ref<Zyl::VirtualMachine> &vm) override;
   bool FindAll(const Pendrix::Ref<RpcConnection> &conn, const Pendrix::Ref<Ferun::MoRef> &root,
                MoRefList &list) override;
   bool FindOne(const Pendrix::Ref<RpcConnection> &conn, const Pendrix::Ref<Ferun::MoRef> &root,
                Pendrix::Ref<Ferun::MoRef> &result) override;
   bool StopAtFirstMatch() override { return true; }
   int32_t GetPassCount() override { return 0; }

   virtual void FindAllByKind(const Pendrix::Ref<RpcConnection> &conn,
                              const Pendrix::Ref<Zyl::SearchIndex> &index,
                              const Pendrix::Ref<Ferun::MoRef> &root, MoRefList &list) = 0;
   virtual void FindOneByKind(const Pendrix::Ref<RpcConnection> &conn,
                              const Pendrix::Ref<Zyl::SearchIndex> &index,
                              const Pendrix::Ref<Ferun::MoRef> &root,
                              Pendrix::Ref<Ferun::MoRef> &result) = 0;

protected:
   using VmFilter::VmFilter;

private:
   /* The search index of the connection's server: one service-content retrieval. */
   static Pendrix::Ref<Zyl::SearchIndex> GetSearchIndex(const Pendrix::Ref<RpcConnection> &conn);
};

using VmFilterFactory = Pendrix::Ref<VmFilter> (*)(const std::string &value);
using FilterRegistry = std::map<std::string, VmFilterFactory>;

/* The registry of the kinds, built on first use (under the caller's application lock). */
FilterRegistry &GetFilterRegistry();
/* Adds or replaces the factory of a kind (lower-cased). */
void RegisterFilterFactory(FilterRegistry &registry, const std::string &kind,
                           VmFilterFactory factory);

/*
 * Kind (ASCII lower case) and value of a specifier, split at its first colon; no colon: the
 * whole text is the kind and the value is empty. The value keeps its case and spaces.
 */
void SplitSearchSpec(const std::string &spec, std::string &kind, std::string &value);

/*
 * A new filter for the specifier (not yet validated) in filter, replacing what it held.
 * An unknown kind throws KltSdkException "Invalid search specifier: " + the specifier.
 */
void ParseSearchSpec(const std::string &spec, Pendrix::Ref<VmFilter> &filter);

namespace Detail {
/* ASCII letters in lower case; other bytes unchanged (kinds and power states). */
std::string AsciiLower(std::string text);
}

} // namespace KltSdkClient::Search
