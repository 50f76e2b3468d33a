/*
 * The URL splitter: parts of whole URLs, and the percent decoding of the parts.
 */
#include "misc/text/urlParse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

/* A part as the test compares it: "<none>" for an absent part. */
std::string Part(const char *p) {
   return p != nullptr ? p : "<none>";
}

constexpr const char *N = "<none>";

TEST(UrlParseTest, SplitsUrls) {
   // The parts default to absent, so a row names only the leading fields it needs; a failing row
   // gives just the URL and false.
   struct Case {
      const char *url;
      bool ok;
      const char *scheme = N, *user = N, *password = N, *host = N, *port = N, *path = N,
                 *query = N, *fragment = N;
      bool ipv6 = false;
   };
   const Case cases[] = {
      {"https://us%3Ar:p%40ss@[fe80::1]:8443/a%20b/c?x=%20y#fr%21ag", true,
       "https", "us:r", "p@ss", "fe80::1", "8443", "/a b/c", "x=%20y", "fr%21ag", true},
      {"http://example.com", true, "http", N, N, "example.com", N, "", N, N, false},
      {"http://h:80?q=1#f", true, "http", N, N, "h", "80", "", "q=1", "f", false},
      {"http://h#f?notquery", true, "http", N, N, "h", N, "", N, "f?notquery", false},
      {"http://user@h/p", true, "http", "user", N, "h", N, "/p", N, N, false},
      {"http://a@b@c/", true, "http", "a@b", N, "c", N, "/", N, N, false},
      {"http://u:@h/", true, "http", "u", "", "h", N, "/", N, N, false},
      {"http://h:/", true, "http", N, N, "h", "", "/", N, N, false},
      {"http://[::1]/", true, "http", N, N, "::1", N, "/", N, N, true},
      {"http://[::1]:/", true, "http", N, N, "::1", N, "/", N, N, true},
      {"http://[::1]x/", true, "http", N, N, "[", ":1]x", "/", N, N, false},
      {"http://[::1/", true, "http", N, N, "[", ":1", "/", N, N, false},
      {"file:///etc/x", true, "file", N, N, "", N, "/etc/x", N, N, false},
      {"//h/p", true, N, N, N, "h", N, "/p", N, N, false},
      {"/just/a/path?k=v", true, N, N, N, N, N, "/just/a/path", "k=v", N, false},
      /* host, colon and port without a scheme: the colon does not start a scheme */
      {"host:8080", true, N, N, N, N, N, "host:8080", N, N, false},
      {"host:0x1F", true, N, N, N, N, N, "host:0x1F", N, N, false},
      {"host:8080/x", true, "host", N, N, N, N, "8080/x", N, N, false},
      {"host:99999999999", true, "host", N, N, N, N, "99999999999", N, N, false},
      {"h:", true, "h", N, N, N, N, "", N, N, false},
      {"mailto:a@b", true, "mailto", N, N, N, N, "a@b", N, N, false},
      {"HTTP+x-1.a://h", true, "HTTP+x-1.a", N, N, "h", N, "", N, N, false},
      {"ht tp://x", true, N, N, N, N, N, "ht tp://x", N, N, false},
      {"", true, N, N, N, N, N, "", N, N, false},
      {"http://h/%C3%A9", true, "http", N, N, "h", N, "/\u00e9", N, N, false},
      {"http://h:%38%30/", true, "http", N, N, "h", "80", "/", N, N, false},
      {"http://h/?%zz#%00", true, "http", N, N, "h", N, "/", "%zz", "%00", false},
      /* decoding failures */
      {"http://h/a%00b", false},
      {"http://h/a%4g", false},
      {"http://h/a%4", false},
      {"http://h/%zz", false},
      {"http://h/%C3", false},
      {"http://u%00@h/", false},
      {"http://u:p%ff@h/", false},
      {"http://h%2/", false},
      {"http://h:8%0/", false},
   };
   for (const Case &c : cases) {
      UrlParts parts;
      Url_Init(&parts, c.url);
      bool ok = Url_Parse(&parts);
      EXPECT_EQ(ok, c.ok) << c.url;
      // Parts are compared only after a successful parse, because a failure stops decoding at the
      // bad part and leaves the later ones as written.
      if (ok && c.ok) {
         EXPECT_EQ(Part(parts.scheme), c.scheme) << c.url;
         EXPECT_EQ(Part(parts.user), c.user) << c.url;
         EXPECT_EQ(Part(parts.password), c.password) << c.url;
         EXPECT_EQ(Part(parts.host), c.host) << c.url;
         EXPECT_EQ(Part(parts.port), c.port) << c.url;
         EXPECT_EQ(Part(parts.path), c.path) << c.url;
         EXPECT_EQ(Part(parts.query), c.query) << c.url;
         EXPECT_EQ(Part(parts.fragment), c.fragment) << c.url;
         EXPECT_EQ(parts.ipv6 != 0, c.ipv6) << c.url;
      }
      Url_Free(&parts);
      EXPECT_EQ(parts.text, nullptr);
   }
}

TEST(UrlParseTest, InitCopiesTheText) {
   char url[] = "http://h/p";
   UrlParts parts;
   Url_Init(&parts, url);
   // Index 7 is the "h" of the host; the parse must still see it in the record's own copy.
   url[7] = 'X';
   ASSERT_TRUE(Url_Parse(&parts));
   EXPECT_STREQ(parts.host, "h");
   Url_Free(&parts);

   // The freed record can be initialised again. A null URL fails the parse, while the empty URL
   // succeeds with an empty path.
   Url_Init(&parts, nullptr);
   EXPECT_FALSE(Url_Parse(&parts));
   Url_Free(&parts);
}

TEST(UrlParseTest, PercentDecode) {
   struct Case {
      const char *in;
      int result;
      const char *out;
   };
   // A failure leaves the bytes decoded so far: "x%41%g1y" gives "xA". The UTF-8 check runs last,
   // so "%C0%80" leaves both bytes in place.
   const Case cases[] = {
      {"", URL_DECODE_OK, ""},
      {"abc", URL_DECODE_OK, "abc"},
      {"\xff raw", URL_DECODE_OK, "\xff raw"}, /* nothing decoded, nothing checked */
      {"a%41%62c", URL_DECODE_OK, "aAbc"},
      {"%e2%82%AC!", URL_DECODE_OK, "\u20ac!"},
      {"%25%32%35", URL_DECODE_OK, "%25"}, /* decoded once only */
      {"a%4", URL_DECODE_BAD_ESCAPE, "a"},
      {"ab%", URL_DECODE_BAD_ESCAPE, "ab"},
      {"x%41%g1y", URL_DECODE_BAD_ESCAPE, "xA"},
      {"a%00b", URL_DECODE_NUL, "a"},
      {"%FF", URL_DECODE_NOT_UTF8, "\xff"},
      {"%C0%80", URL_DECODE_NOT_UTF8, "\xc0\x80"},
      {"\xff%41", URL_DECODE_OK, "\xff" "A"}, /* only the bytes from the first "%" are checked */
   };
   for (const Case &c : cases) {
      // Decoding writes into this copy and never lengthens it, as three bytes become one. The
      // string keeps its old size, so the comparison goes by the NUL.
      std::string buffer = c.in;
      EXPECT_EQ(UrlPercentDecode(buffer.data()), c.result) << c.in;
      EXPECT_STREQ(buffer.c_str(), c.out) << c.in;
   }
   // Null succeeds so that Url_Parse can pass absent parts without testing them.
   EXPECT_EQ(UrlPercentDecode(nullptr), URL_DECODE_OK);
}

} // namespace
