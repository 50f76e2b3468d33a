/*
 * Server address texts: which texts are URLs and which cookie values may be sent.
 */
#include <gtest/gtest.h>

#include "kltSdkClient/serverUrl.h"
#include "pendrix/url.h"

namespace {

TEST(ServerUrl, OnlyAnHttpSchemeAtTheStartMakesAUrl)
{
   struct Case {
      const char *given;
      const char *dialled;
   } cases[] = {
      {"httpsrv01", "https://httpsrv01"},
      {"httpsrv01:8443", "https://httpsrv01:8443"},
      {"myhttp.example.com", "https://myhttp.example.com"},
      {"vc01", "https://vc01"},
      {"[::1]:443", "https://[::1]:443"},
      {"10.0.0.5:443", "https://10.0.0.5:443"},
      {"https://vc01/sdk", "https://vc01/sdk"},
      {"http://vc01", "http://vc01"},
      {"HTTPS://vc01", "HTTPS://vc01"},
      {"", "https://"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(KltSdkClient::NormalizeServerUrl(c.given), c.dialled) << c.given;
   }
   Pendrix::Http::HttpURL url = Pendrix::Http::ParseHttpURL(KltSdkClient::NormalizeServerUrl("httpsrv01"));
   EXPECT_TRUE(url.useSsl);
   EXPECT_EQ(url.host, "httpsrv01");
   EXPECT_EQ(url.port, 443);
}

TEST(ServerUrl, CookieValueMayHoldNoControlCharacterNorSemicolon)
{
   EXPECT_TRUE(KltSdkClient::IsValidSessionCookieValue(""));
   EXPECT_TRUE(KltSdkClient::IsValidSessionCookieValue("52a1f0c3d4e5"));
   EXPECT_TRUE(KltSdkClient::IsValidSessionCookieValue("\"quoted value\""));
   // DEL (0x7f) lies above the printable range, so a test for values below 0x20 alone would let it
   // through.
   for (const char *bad : {"a;b", "a\rb", "a\nb", "a\r\nSet-Cookie: x=y", "\x7f", "tab\there"}) {
      EXPECT_FALSE(KltSdkClient::IsValidSessionCookieValue(bad)) << bad;
   }
}

} // namespace
