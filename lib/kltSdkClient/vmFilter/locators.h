/*
 * The two walkers of the search: the datacenter locator collects every datacenter (walk
 * mask 0: datacenters' folders are visited, not entered); the virtual-machine locator
 * collects the machines a filter accepts (walk mask: machines), or asks the filter's search
 * index path first and does not walk at all when the filter answers there.
 */
#pragma once

#include <vector>

#include "kltSdkClient/vmFilter/folderWalker.h"
#include "kltSdkClient/vmFilter/vmFilter.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient::Search {

using VmList = std::vector<Pendrix::Ref<Zyl::VirtualMachine>>;

class DatacenterLocator : public Walker::FolderWalker {
public:
   /* The locator appends to the caller's list. */
   DatacenterLocator(Pendrix::Ref<RpcConnection> conn, MoRefList &datacenters);

   bool ShouldEnterFolder(const Pendrix::Ref<Ferun::MoRef> &) override { return true; }
   /* Appends a datacenter; never takes anything, so the walk never stops early. */
   bool Visit(const Pendrix::Ref<Ferun::MoRef> &entity) override;

private:
   MoRefList &mDatacenters;
   Pendrix::Ref<Pendrix::Service::Logger> mLogger;
};

class VirtualMachineLocator : public Walker::FolderWalker {
public:
   VirtualMachineLocator(Pendrix::Ref<RpcConnection> conn, Pendrix::Ref<Ferun::MoRef> root,
                         Pendrix::Ref<VmFilter> filter);

   /*
    * The search: the filter's FindAll, else up to GetPassCount walks (stopping after a pass
    * that found something when the filter may stop at the first match).
    */
   void Locate();
   const VmList &GetFound() const { return mFound; }

   bool ShouldEnterFolder(const Pendrix::Ref<Ferun::MoRef> &) override { return true; }
   /* A machine the filter matches is taken: one Matches call, a server call. */
   bool Visit(const Pendrix::Ref<Ferun::MoRef> &entity) override;

private:
   Pendrix::Ref<VmFilter> mFilter;
   VmList mFound;
   Pendrix::Ref<RpcConnection> mConn;
   Pendrix::Ref<Ferun::MoRef> mRoot;
};

} // namespace KltSdkClient::Search
