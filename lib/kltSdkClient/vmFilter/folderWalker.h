/*
 * Depth-first walk over the inventory tree: folders, datacenters, compute resources and
 * resource pools, from a root entity (null: the inventory's root folder). The walk calls
 * Visit for every entity it meets and asks the ShouldEnter hooks before it descends into a
 * container; subclasses decide what to collect and where to go.
 *
 * Server calls: fetching the root folder is one service-content retrieval; every container
 * entered costs one or two property reads (a folder's children; a datacenter's two folders;
 * a compute resource's root pool; a pool's machines and child pools). Each step into a
 * container first checks the process-wide cancellation.
 *
 * The walk mask: kWalkVms enters each datacenter's virtual-machine folder and visits the
 * machines of resource pools; kWalkHosts enters each datacenter's host folder.
 */
#pragma once

#include <cstdint>

#include "ferun/moRef.h"
#include "pendrix/logger.h"
#include "pendrix/object.h"

namespace KltSdkClient {
class RpcConnection;
}

namespace KltSdkClient::Walker {

class FolderWalker : public Pendrix::ObjectImpl {
public:
   static constexpr uint32_t kWalkVms = 1;
   static constexpr uint32_t kWalkHosts = 2;

   ~FolderWalker() override;

   /* One complete walk; with stopAtFirst a folder's walk ends at the first entity taken. */
   void Traverse(bool stopAtFirst);

   virtual bool ShouldEnterFolder(const Pendrix::Ref<Ferun::MoRef> &entity) = 0;
   virtual bool ShouldEnterDatacenter(const Pendrix::Ref<Ferun::MoRef> &) { return true; }
   virtual bool ShouldEnterComputeResource(const Pendrix::Ref<Ferun::MoRef> &) { return true; }
   virtual bool ShouldEnterResourcePool(const Pendrix::Ref<Ferun::MoRef> &) { return true; }
   /* True when the entity was taken. */
   virtual bool Visit(const Pendrix::Ref<Ferun::MoRef> &entity) = 0;

protected:
   FolderWalker(Pendrix::Ref<RpcConnection> conn, Pendrix::Ref<Ferun::MoRef> root,
                uint32_t walkMask);

   const Pendrix::Ref<RpcConnection> &GetConnection() const { return mConn; }

private:
   void TraverseFolder(const Pendrix::Ref<Ferun::MoRef> &folder);
   void TraverseDatacenter(const Pendrix::Ref<Ferun::MoRef> &datacenter);
   void TraverseComputeResource(const Pendrix::Ref<Ferun::MoRef> &computeResource);
   void TraverseResourcePool(const Pendrix::Ref<Ferun::MoRef> &pool);
   /* Visit, and whether the walk of the current container must end here. */
   bool VisitStops(const Pendrix::Ref<Ferun::MoRef> &entity);

   Pendrix::Ref<RpcConnection> mConn;
   uint32_t mWalkMask;
   Pendrix::Ref<Pendrix::Service::Logger> mLogger;
   Pendrix::Ref<Ferun::MoRef> mRoot;
   bool mStopAtFirst = false;
};

} // namespace KltSdkClient::Walker
