/*
 * Percent-encoding for URLs and the HTTP error texts.
 */
#include "misc/text/httpUtil.h"

#include <gtest/gtest.h>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"

#include <string>
#include <vector>

namespace {

using Pendrix::Service::ScopedLogCapture;

TEST(HttpUtilTest, EscapeUrl) {
   struct Case {
      const char *in;
      bool escapeAll;
      const char *out;
   };
   const Case cases[] = {
      {"a b/c", false, "a%20b/c"},
      {"a b/c", true, "a%20b%2Fc"},
      {"%2F", false, "%2F"},     /* an existing escape stays */
      {"%2f", false, "%2f"},
      {"%2F", true, "%252F"},
      {"%2", false, "%252"},     /* not an escape */
      {"%", false, "%25"},
      {"!#$&'()*+,/:;=?@[]", false, "!#$&'()*+,/:;=?@[]"},
      {"!#", true, "%21%23"},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"\u00e9\t\x7f\"<>", false, "%C3%A9%09%7F%22%3C%3E"},
      {"", false, ""},
   };
   for (const Case &c : cases) {
      char *out = Http_EscapeUrl(c.in, c.escapeAll);
      EXPECT_STREQ(out, c.out) << c.in << " " << c.escapeAll;
      Mem_Free(out);
   }
}

TEST(HttpUtilTest, CharacterClasses) {
   int unreserved = 0;
   for (int c = 0; c < 256; c++) {
      unreserved += HttpIsUnreservedChar(static_cast<unsigned char>(c)) ? 1 : 0;
   }
   EXPECT_EQ(unreserved, 26 + 26 + 10 + 4);
   EXPECT_FALSE(HttpCharNeedsEscape("%41", false));
   EXPECT_TRUE(HttpCharNeedsEscape("%4", false));
   EXPECT_TRUE(HttpCharNeedsEscape("%41", true));
   EXPECT_TRUE(HttpCharNeedsEscape("\x80", false));
}

TEST(HttpUtilTest, ErrorTexts) {
   const char *expected[] = {
      "@&!*@*@(msg.http.success)Success",
      "@&!*@*@(msg.http.notinited)HTTP library not initialized",
      "@&!*@*@(msg.http.connect)HTTP connection error",
      "@&!*@*@(msg.http.fileNotFound)HTTP file not found error",
      "@&!*@*@(msg.http.inval)Invalid parameters",
      "@&!*@*@(msg.http.io)HTTP I/O failure after all retry attempts",
      "@&!*@*@(msg.http.asock)HTTP socket error",
      "@&!*@*@(msg.http.corruptData)Corrupt server response on connection",
      "@&!*@*@(msg.http.errorResponse)Server sent error response",
      "@&!*@*@(msg.http.ioTimeOut)HTTP I/O timed out",
      "@&!*@*@(msg.http.disconnected)HTTP connection disconnected",
      "@&!*@*@(msg.http.generic)HTTP error",
   };
   {
      ScopedLogCapture capture;
      for (int code = 0; code < 12; code++) {
         EXPECT_STREQ(Http_Err2MsgString(code), expected[code]);
      }
      EXPECT_EQ(capture->GetLines(), std::vector<std::string>{});
   }
   ScopedLogCapture capture;
   EXPECT_STREQ(Http_Err2MsgString(12), "@&!*@*@(msg.http.unknown)Unknown error");
   EXPECT_STREQ(Http_Err2MsgString(-1), "@&!*@*@(msg.http.unknown)Unknown error");
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{"Http_Err2MsgString: unknown error code: 12",
                                       "Http_Err2MsgString: unknown error code: -1"}));
}

} // namespace
