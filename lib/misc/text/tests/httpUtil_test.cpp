/*
 * Percent-encoding for URLs and the HTTP error texts.
 */
#include "misc/text/httpUtil.h"

#include <gtest/gtest.h>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"

#include <climits>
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
   // Without escapeAll, reserved characters and complete escapes pass through, so an already
   // escaped URL is not escaped twice. With it, only unreserved characters pass. In "%2" the
   // percent sign lacks its second hex digit, so it becomes "%25" and the digit follows: "%252".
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
      // The result is a separate allocation that the caller releases with Mem_Free.
      Mem_Free(out);
   }
}

TEST(HttpUtilTest, CharacterClasses) {
   int unreserved = 0;
   for (int c = 0; c < 256; c++) {
      unreserved += HttpIsUnreservedChar(static_cast<unsigned char>(c)) ? 1 : 0;
   }
   // Upper-case letters, lower-case letters, digits and the four marks "-._~"; bytes from 0x80 up
   // must not count.
   EXPECT_EQ(unreserved, 26 + 26 + 10 + 4);
   // The function takes a pointer, not a character, because a percent sign is judged by the two
   // characters after it.
   EXPECT_FALSE(HttpCharNeedsEscape("%41", false));
   EXPECT_TRUE(HttpCharNeedsEscape("%4", false));
   EXPECT_TRUE(HttpCharNeedsEscape("%41", true));
   EXPECT_TRUE(HttpCharNeedsEscape("\x80", false));
}

TEST(HttpUtilTest, ErrorTextsOfEveryListedCode) {
   struct Row {
      int code;
      std::string message;
   };
   // The rows are generated from the shared list, so a new entry is covered at once, though the
   // row count below must then be raised.
   const Row rows[] = {
#define HTTP_ERROR(name, code, id, text) {name, std::string("@&!*@*@(") + id + ")" + text},
#include "misc/text/httpErrorList.h"
#undef HTTP_ERROR
   };
   ScopedLogCapture capture;
   for (const Row &row : rows) {
      EXPECT_EQ(Http_Err2MsgString(row.code), row.message) << row.code;
   }
   // Looking up a listed code must not log a warning.
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{});
   /* The codes are part of the interface: the first and the last stand as they are. */
   EXPECT_EQ(sizeof rows / sizeof rows[0], 12u);
   EXPECT_STREQ(Http_Err2MsgString(HTTP_ERR_SUCCESS), "@&!*@*@(msg.http.success)Success");
   EXPECT_EQ(HTTP_ERR_GENERIC, 11);
   EXPECT_STREQ(Http_Err2MsgString(11), "@&!*@*@(msg.http.generic)HTTP error");
}

TEST(HttpUtilTest, CodesOutsideTheListAreUnknownAndWarned) {
   ScopedLogCapture capture;
   // The first code past the list, a negative one and both ends of int: each must get the fallback
   // text, not reach outside the list.
   for (int code : {HTTP_ERR_GENERIC + 1, -1, INT_MIN, INT_MAX}) {
      EXPECT_STREQ(Http_Err2MsgString(code), "@&!*@*@(msg.http.unknown)Unknown error") << code;
   }
   // One warning per lookup, in call order, with the code printed as a signed number.
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{"Http_Err2MsgString: unknown error code: 12",
                                       "Http_Err2MsgString: unknown error code: -1",
                                       "Http_Err2MsgString: unknown error code: -2147483648",
                                       "Http_Err2MsgString: unknown error code: 2147483647"}));
}

} // namespace
