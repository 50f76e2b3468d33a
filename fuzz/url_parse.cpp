/*
 * URL splitting of arbitrary bytes: every part the parse gives lies inside the record's copy
 * of the text, and a decoded path survives percent-encoding (of every reserved byte) and
 * decoding again unchanged.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "misc/text/httpUtil.h"
#include "misc/text/urlParse.h"
#include "unicode/unicodeBase.h"

namespace {

void CheckInside(const UrlParts &parts, size_t length, const char *part) {
   if (part == nullptr) {
      return;
   }
   if (part < parts.text || part > parts.text + length ||
       strlen(part) > static_cast<size_t>(parts.text + length - part)) {
      abort();
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string url(reinterpret_cast<const char *>(data), size);
   url = url.c_str(); /* the parser takes a NUL-terminated text */

   UrlParts parts;
   Url_Init(&parts, url.c_str());
   bool ok = Url_Parse(&parts);
   const char *all[] = {parts.scheme, parts.user, parts.password, parts.host,
                        parts.port,   parts.path, parts.query,    parts.fragment};
   for (const char *part : all) {
      CheckInside(parts, url.size(), part);
   }
   if (ok) {
      if (parts.path == nullptr) {
         abort();
      }
      std::string path = parts.path;
      if (Utf8_IsValidString(path.c_str())) {
         char *escaped = Http_EscapeUrl(path.c_str(), true);
         std::string again = escaped;
         Mem_Free(escaped);
         if (UrlPercentDecode(again.data()) != URL_DECODE_OK || strcmp(again.c_str(), path.c_str()) != 0) {
            abort();
         }
      }
   }
   Url_Free(&parts);
   return 0;
}
