/*
 * The eight filter kinds of search specifiers. Kind names as the registry knows them: "No",
 * "Any", "PowerState", "Name" walk the inventory; "IpAddr", "Uuid", "Wyv", "MoRef" answer
 * through the search index (MoRef by reading the named machine directly).
 */
#pragma once

#include "kltSdkClient/vmFilter/vmFilter.h"

namespace KltSdkClient::Search {

/* Matches nothing; a walk with it visits the whole tree. */
class NoVmFilter : public VmFilter {
public:
   explicit NoVmFilter(std::string value) : VmFilter(std::move(value), "No") {}
   bool Matches(const Pendrix::Ref<Zyl::VirtualMachine> &) override { return false; }
   bool StopAtFirstMatch() override { return true; }
};

class AnyVmFilter : public VmFilter {
public:
   explicit AnyVmFilter(std::string value) : VmFilter(std::move(value), "Any") {}
   bool Matches(const Pendrix::Ref<Zyl::VirtualMachine> &) override { return true; }
   bool StopAtFirstMatch() override { return false; }
};

/* "on", "off" or "suspended", in any case. */
class PowerStateVmFilter : public VmFilter {
public:
   explicit PowerStateVmFilter(std::string value) : VmFilter(std::move(value), "PowerState") {}
   void ValidateValue() override;
   /* One property read (the power state). */
   bool Matches(const Pendrix::Ref<Zyl::VirtualMachine> &vm) override;
   bool StopAtFirstMatch() override { return false; }
};

/* The machine's name, byte for byte. */
class NameVmFilter : public VmFilter {
public:
   explicit NameVmFilter(std::string value) : VmFilter(std::move(value), "Name") {}
   /* One property read (the name). */
   bool Matches(const Pendrix::Ref<Zyl::VirtualMachine> &vm) override;
   bool StopAtFirstMatch() override { return false; }
};

/* A host name or dotted address, resolved to the address the search index is asked for. */
class IpAddrVmFilter : public VmSearchIndexFilter {
public:
   explicit IpAddrVmFilter(std::string value) : VmSearchIndexFilter(std::move(value), "IpAddr") {}
   void ValidateValue() override;
   void FindAllByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root, MoRefList &list) override;
   void FindOneByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root,
                      Pendrix::Ref<Ferun::MoRef> &result) override;
};

/* The BIOS UUID as the server shows it. */
class UuidVmFilter : public VmSearchIndexFilter {
public:
   explicit UuidVmFilter(std::string value) : VmSearchIndexFilter(std::move(value), "Uuid") {}
   void ValidateValue() override;
   void FindAllByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root, MoRefList &list) override;
   void FindOneByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root,
                      Pendrix::Ref<Ferun::MoRef> &result) override;
};

/* The datastore path of the machine's configuration file ("[ds1] web01/web01.wyv"). */
class WyvVmFilter : public VmSearchIndexFilter {
public:
   explicit WyvVmFilter(std::string value) : VmSearchIndexFilter(std::move(value), "Wyv") {}
   void ValidateValue() override;
   void FindAllByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root, MoRefList &list) override;
   /* Without a root, every datacenter in walk order until one knows the path. */
   void FindOneByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root,
                      Pendrix::Ref<Ferun::MoRef> &result) override;
};

/* The managed-object identifier of the machine; checked by reading its configuration. */
class MoRefVmFilter : public VmSearchIndexFilter {
public:
   explicit MoRefVmFilter(std::string value) : VmSearchIndexFilter(std::move(value), "MoRef") {}
   void ValidateValue() override;
   void FindAllByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root, MoRefList &list) override;
   void FindOneByKind(const Pendrix::Ref<RpcConnection> &conn,
                      const Pendrix::Ref<Zyl::SearchIndex> &index,
                      const Pendrix::Ref<Ferun::MoRef> &root,
                      Pendrix::Ref<Ferun::MoRef> &result) override;
};

/* The factories of the registry, one per kind. */
Pendrix::Ref<VmFilter> MakeNoVmFilter(const std::string &value);
Pendrix::Ref<VmFilter> MakeAnyVmFilter(const std::string &value);
Pendrix::Ref<VmFilter> MakePowerStateVmFilter(const std::string &value);
Pendrix::Ref<VmFilter> MakeNameVmFilter(const std::string &value);
Pendrix::Ref<VmFilter> MakeIpAddrVmFilter(const std::string &value);
Pendrix::Ref<VmFilter> MakeUuidVmFilter(const std::string &value);
Pendrix::Ref<VmFilter> MakeWyvVmFilter(const std::string &value);
Pendrix::Ref<VmFilter> MakeMoRefVmFilter(const std::string &value);

} // namespace KltSdkClient::Search
