/*
 * Server address texts of a connection: see serverUrl.h.
 */
#include "kltSdkClient/serverUrl.h"

#include "pendrix/textCase.h"

namespace KltSdkClient {

std::string NormalizeServerUrl(const std::string &serverUrl)
{
   if (Pendrix::StartsWithNoCase(serverUrl, "http://") ||
       Pendrix::StartsWithNoCase(serverUrl, "https://")) {
      return serverUrl;
   }
   return "https://" + serverUrl;
}

std::string ThumbprintStoreHost(const std::string &host)
{
   if (host.empty() || host[0] != '[') {
      return host;
   }
   std::string rest = host.substr(1);
   size_t close = rest.rfind(']');
   if (close != std::string::npos) {
      rest.erase(close);
   }
   return rest;
}

bool IsValidSessionCookieValue(const std::string &value)
{
   for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f || c == ';') {
         return false;
      }
   }
   return true;
}

} // namespace KltSdkClient
