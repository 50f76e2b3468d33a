/*
 * Turns a host name into a host system stub by one of two roads. A connection that is not to a
 * management server gets the fixed host object without any search; a management server is searched
 * by DNS name and then by IP address. The host output is assigned only on success, so it keeps its
 * earlier value when an exception leaves.
 */
#include "controllers/hostLookup.h"

#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/serverInfo.h"

namespace YoxRuveDodCommon {

namespace {

/* A single host's own object, whatever name the ticket gives. */
constexpr char kHostAgentHostId[] = "ha-host";

Pendrix::Ref<Ferun::MoRef> FirstHost(const Pendrix::Ref<Ferun::DataArray<Ferun::MoRef>> &found)
{
   if (found) {
      for (const Pendrix::Ref<Ferun::MoRef> &entity : *found) {
         // The search results are typed as general references, so other kinds of entity are
         // skipped here and the caller can make a host stub from the result.
         if (entity && entity->GetType().IsA(Ferun::GetMoType<Zyl::HostSystem>())) {
            return entity;
         }
      }
   }
   return nullptr;
}

} // namespace

void FindHostByName(KltSdkClient::RpcConnection &connection,
                    Pendrix::Ref<Zyl::Datacenter> datacenter, const std::string &hostName,
                    Pendrix::Ref<Zyl::HostSystem> &host)
{
   if (!IsManagementServer(connection)) {
      datacenter = nullptr;
      host = KltSdkClient::Util::MakeStub<Zyl::HostSystem>(connection, kHostAgentHostId);
      return;
   }
   Pendrix::Ref<Zyl::ServiceContent> content =
      connection.GetServiceInstance()->RetrieveServiceContent();
   if (!content || !content->GetSearchIndex()) {
      throw KltSdkClient::KltSdkException("Cannot get search index.");
   }
   Pendrix::Ref<Zyl::SearchIndex> searchIndex =
      KltSdkClient::Util::MakeStub<Zyl::SearchIndex>(connection, content->GetSearchIndex());
   // The reference is taken before the datacenter object is released. A null datacenter gives a
   // null reference, which is handed to both searches.
   Pendrix::Ref<Ferun::MoRef> datacenterRef = datacenter ? datacenter->GetMoRef() : nullptr;
   datacenter = nullptr;

   Pendrix::Ref<Ferun::MoRef> found =
      FirstHost(searchIndex->FindAllByDnsName(datacenterRef, hostName, false));
   if (!found) {
      found = FirstHost(searchIndex->FindAllByIp(datacenterRef, hostName, false));
   }
   if (!found) {
      connection.GetLogger()->Log(Pendrix::Service::kLogWarning,
                                  "Can't find host object for hostname %1.", hostName);
      throw KltSdkClient::KltSdkException("Can't find host object by hostname");
   }
   host = KltSdkClient::Util::MakeStub<Zyl::HostSystem>(connection, found);
}

} // namespace YoxRuveDodCommon
