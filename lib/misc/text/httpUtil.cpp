/*
 * The character classes are built at compile time, so any thread may use them at any time.
 */
#include "misc/text/httpUtil.h"

#include "base/log.h"
#include "base/utilMem.h"

#include <array>
#include <cstring>

namespace {

// Percent-encodes text for URLs and turns HTTP error codes into message id strings. Two 256-entry
// tables classify bytes; HttpCharNeedsEscape consults them for one position, and Http_EscapeUrl
// asks it in two passes, first to size the result and then to write it. The message and code
// arrays are expanded from the same rows, and a compile-time check ties each code to its index, so
// Http_Err2MsgString needs just a range check before indexing.
constexpr std::array<bool, 256> MakeClass(const char *extra, bool alnum) {
   std::array<bool, 256> table{};
   for (int c = 0; c < 256; c++) {
      table[c] = alnum && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
   }
   for (const char *p = extra; *p != '\0'; p++) {
      // The cast keeps bytes from 0x80 up from becoming negative indices where char is signed.
      table[static_cast<unsigned char>(*p)] = true;
   }
   return table;
}

/* The unreserved set of RFC 3986. */
constexpr std::array<bool, 256> kUnreserved = MakeClass("-._~", true);
/* Its general and sub-delimiters, and "%". */
constexpr std::array<bool, 256> kReserved = MakeClass("!#$%&'()*+,/:;=?@[]", false);

constexpr const char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) {
   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr const char *kHttpMessages[] = {
#define HTTP_ERROR(name, code, id, text) "@&!*@*@(" id ")" text,
#include "misc/text/httpErrorList.h"
#undef HTTP_ERROR
};

/* The rows are indexed by code, so the list must count from 0 without gaps. */
constexpr int kHttpCodes[] = {
#define HTTP_ERROR(name, code, id, text) code,
#include "misc/text/httpErrorList.h"
#undef HTTP_ERROR
};

constexpr bool CodesAreIndices() {
   for (size_t i = 0; i < sizeof kHttpCodes / sizeof kHttpCodes[0]; i++) {
      if (kHttpCodes[i] != static_cast<int>(i)) {
         return false;
      }
   }
   return true;
}
static_assert(CodesAreIndices(), "httpErrorList.h must list the codes in order from 0");

} // namespace

extern "C" {

bool HttpIsUnreservedChar(unsigned char c) {
   return kUnreserved[c];
}

bool HttpCharNeedsEscape(const char *p, bool escapeAll) {
   unsigned char c = static_cast<unsigned char>(*p);
   if (kUnreserved[c]) {
      return false;
   }
   if (escapeAll) {
      return true;
   }
   if (c == '%') {
      // The second digit is read only if the first is one, so a "%" near the end never leads past
      // the NUL: "%41" stays, while "%4" becomes "%254".
      return !(IsHex(p[1]) && IsHex(p[2]));
   }
   return !kReserved[c];
}

char *Http_EscapeUrl(const char *text, bool escapeAll) {
   size_t length = 0;
   for (const char *p = text; *p != '\0'; p++) {
      // Both passes must ask the same question with the same escapeAll, or the buffer would not
      // fit: "a b" counts 1 + 3 + 1 and is written as "a%20b".
      length += HttpCharNeedsEscape(p, escapeAll) ? 3 : 1;
   }
   char *out = static_cast<char *>(Mem_MallocOrPanic(length + 1));
   char *q = out;
   for (const char *p = text; *p != '\0'; p++) {
      if (HttpCharNeedsEscape(p, escapeAll)) {
         /* "%%%02X" */
         unsigned char c = static_cast<unsigned char>(*p);
         *q++ = '%';
         *q++ = kUpperHex[c >> 4];
         *q++ = kUpperHex[c & 0xf];
      } else {
         *q++ = *p;
      }
   }
   *q = '\0';
   return out;
}

const char *Http_Err2MsgString(int code) {
   if (code >= 0 && code < static_cast<int>(sizeof kHttpMessages / sizeof kHttpMessages[0])) {
      return kHttpMessages[code];
   }
   Warning("%s: unknown error code: %d\n", "Http_Err2MsgString", code);
   return "@&!*@*@(msg.http.unknown)Unknown error";
}

}
