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

bool IsValidSessionCookieValue(const std::string &value)
{
   // Reading bytes as unsigned keeps those from 0x80 up above the control range, so UTF-8 text
   // passes. An empty value passes too, while "a;b" fails at its second character.
   for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f || c == ';') {
         return false;
      }
   }
   return true;
}

} // namespace KltSdkClient
