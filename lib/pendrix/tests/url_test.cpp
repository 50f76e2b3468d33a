/*
 * Checks URL splitting against tables of accepted and refused URLs, and then the two helpers that
 * strip and add host brackets. Each URL is parsed under a trace that names it in a failure.
 * Accepted ones are compared by scheme flag, host, port and path. Refused ones must throw an
 * exception that holds both the common "Malformed URL" text and a piece of the expected reason, so
 * a refusal on the wrong ground fails too.
 */
#include "pendrix/url.h"

#include "pendrix/exception.h"

#include <gtest/gtest.h>

namespace {

using Pendrix::Http::HttpURL;
using Pendrix::Http::ParseHttpURL;

// A URL and the parts expected from it: the host keeps its letter case and brackets, the port is
// 443 or 80 where the URL gives none, and the path keeps the query but not the fragment.
struct GoodUrl {
   const char *url;
   bool ssl;
   const char *host;
   int port;
   const char *path;
};

TEST(ParseHttpURL, SplitsWellFormedUrls)
{
   const GoodUrl cases[] = {
      {"https://10.0.0.1/sdk", true, "10.0.0.1", 443, "/sdk"},
      {"http://server", false, "server", 80, "/"},
      {"HTTPS://Kaltor.Example.COM:8443/a/b?dcPath=x&dsName=y#frag", true, "Kaltor.Example.COM",
       8443, "/a/b?dcPath=x&dsName=y"},
      {"https://[::1]:9443/sdk", true, "[::1]", 9443, "/sdk"},
      {"https://[fe80::1%eth0]/x", true, "[fe80::1%eth0]", 443, "/x"},
      {"https://[::ffff:10.1.2.3]", true, "[::ffff:10.1.2.3]", 443, "/"},
      {"https://host?x=1", true, "host", 443, "/?x=1"},
      {"https://host:65535", true, "host", 65535, "/"},
      {"http://my_host-1.lab:1/", false, "my_host-1.lab", 1, "/"},
   };
   for (const GoodUrl &c : cases) {
      SCOPED_TRACE(c.url);
      HttpURL u = ParseHttpURL(c.url);
      EXPECT_EQ(u.useSsl, c.ssl);
      EXPECT_EQ(u.host, c.host);
      EXPECT_EQ(u.port, c.port);
      EXPECT_EQ(u.path, c.path);
   }
}

TEST(ParseHttpURL, RefusesMalformedUrlsWithAReason)
{
   struct Bad {
      const char *url;
      const char *reason;
   };
   const Bad cases[] = {
      {"", "scheme"},
      {"server:443", "scheme"},
      {"ftp://host/", "scheme"},
      {"https://", "no host"},
      {"https:///sdk", "no host"},
      {"https://:443/sdk", "no host"},
      {"https://host:0/", "port out of range"},
      {"https://host:65536/", "port out of range"},
      {"https://host:123456/", "port out of range"},
      {"https://host:12a/", "port is not a number"},
      {"https://host:/", "empty port"},
      {"https://[::1/", "no closing"},
      {"https://[::1]x/", "after the IPv6 host"},
      {"https://[zz::1]/", "invalid IPv6"},
      {"https://[::1%]/", "invalid IPv6"},
      {"https://[]/", "invalid IPv6"},
      {"https://user:pw@host/", "user information"},
      {"https://ho st/", "white space"},
      {"https://host/a\r\nX-Injected: 1", "control character"},
      {"https://-host/", "invalid host name"},
      {"https://host!/", "invalid host name"},
   };
   for (const Bad &c : cases) {
      SCOPED_TRACE(c.url);
      try {
         ParseHttpURL(c.url);
         // Reached only when the parser returned without throwing. The failure is recorded and the
         // remaining rows still run.
         ADD_FAILURE() << "accepted";
      } catch (const Pendrix::Exception &e) {
         EXPECT_NE(std::string(e.what()).find("Malformed URL"), std::string::npos) << e.what();
         EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
   }
}

// A host already in the wanted form comes back unchanged, so "[::1]" does not gain a second pair
// of brackets.
TEST(ParseHttpURL, HostBracketHelpersAreInverse)
{
   EXPECT_EQ(Pendrix::Http::StripHostBrackets("[::1]"), "::1");
   EXPECT_EQ(Pendrix::Http::StripHostBrackets("host"), "host");
   EXPECT_EQ(Pendrix::Http::BracketHostForURL("::1"), "[::1]");
   EXPECT_EQ(Pendrix::Http::BracketHostForURL("[::1]"), "[::1]");
   EXPECT_EQ(Pendrix::Http::BracketHostForURL("10.0.0.1"), "10.0.0.1");
}

} // namespace
