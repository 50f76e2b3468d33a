/*
 * Server address texts of a connection: see serverUrl.h.
 */
#include "kltSdkClient/serverUrl.h"

#include <strings.h>

namespace KltSdkClient {

namespace {

bool StartsWithNoCase(const std::string &text, const char *prefix, size_t prefixLength)
{
   return text.size() >= prefixLength && strncasecmp(text.c_str(), prefix, prefixLength) == 0;
}

} // namespace

std::string NormalizeServerUrl(const std::string &serverUrl)
{
   static constexpr char kHttp[] = "http://";
   static constexpr char kHttps[] = "https://";
   if (StartsWithNoCase(serverUrl, kHttp, sizeof kHttp - 1) ||
       StartsWithNoCase(serverUrl, kHttps, sizeof kHttps - 1)) {
      return serverUrl;
   }
   return kHttps + serverUrl;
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
