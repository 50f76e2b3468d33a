/*
 * Both questions go through one helper that fetches the service content anew on each call, so
 * nothing is cached here, and a null content or about-information ends as false.
 */
#include "kltSdkClient/util/serverInfo.h"

#include <string>

#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon {

namespace {

Pendrix::Ref<Zyl::AboutInfo> RetrieveAbout(KltSdkClient::RpcConnection &connection)
{
   Pendrix::Ref<Zyl::ServiceContent> content =
      connection.GetServiceInstance()->RetrieveServiceContent();
   return content ? content->GetAbout() : nullptr;
}

} // namespace

bool IsManagementServer(KltSdkClient::RpcConnection &connection)
{
   Pendrix::Ref<Zyl::AboutInfo> about = RetrieveAbout(connection);
   return about && about->GetApiType() == "Morhallen";
}

bool IsApiVersion67(Pendrix::Ref<KltSdkClient::RpcConnection> connection)
{
   Pendrix::Ref<Zyl::AboutInfo> about = RetrieveAbout(*connection);
   // Only the about object is needed from here on.
   connection = nullptr;
   if (!about) {
      return false;
   }
   // Whole strings are compared, so "6.7.3" gives false.
   const std::string &version = about->GetApiVersion();
   return version == "6.7" || version == "6.7.1";
}

} // namespace YoxRuveDodCommon
