/*
 * The parse writes NUL bytes into the record's copy of the URL; every part points into that
 * copy. The authority is moved two bytes to the left over its "//" so that it can be ended with
 * a NUL without overwriting the delimiter that follows it, which the rest of the parse still
 * needs.
 */
#include "misc/text/urlParse.h"

#include "base/utilMem.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"

#include <cstring>

namespace {

bool IsSchemeChar(unsigned char c) {
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '-' || c == '.';
}

/*
 * The bytes before the first ":" are a scheme when they are all scheme characters and the text
 * after the colon is not a whole integer: "host:8080" names a port, "host:8080/x" a scheme.
 */
char *TakeScheme(UrlParts *parts, char *rest) {
   char *colon = strchr(rest, ':');
   if (colon == nullptr) {
      return rest;
   }
   for (const char *p = rest; p < colon; p++) {
      if (!IsSchemeChar(static_cast<unsigned char>(*p))) {
         return rest;
      }
   }
   int32_t port;
   if (Str_ParseInt(&port, colon + 1)) {
      return rest;
   }
   *colon = '\0';
   parts->scheme = rest;
   return colon + 1;
}

} // namespace

extern "C" {

void Url_Init(UrlParts *parts, const char *url) {
   memset(parts, 0, sizeof *parts);
   parts->text = Mem_StrdupOrPanic(url);
}

void Url_Free(UrlParts *parts) {
   Mem_Free(parts->text);
   memset(parts, 0, sizeof *parts);
}

void UrlSplitAuthority(char *authority, UrlParts *parts) {
   char *hostPart = authority;
   char *at = strrchr(authority, '@');
   if (at != nullptr) {
      *at = '\0';
      parts->user = authority;
      char *colon = strchr(authority, ':');
      if (colon != nullptr) {
         *colon = '\0';
         parts->password = colon + 1;
      }
      hostPart = at + 1;
   }

   if (hostPart[0] == '[') {
      char *close = strchr(hostPart + 1, ']');
      if (close != nullptr && (close[1] == '\0' || close[1] == ':')) {
         parts->host = hostPart + 1;
         parts->ipv6 = 1;
         if (close[1] == ':' && close[2] != '\0') {
            parts->port = close + 2;
         }
         *close = '\0';
         return;
      }
   }
   parts->host = hostPart;
   char *colon = strchr(hostPart, ':');
   if (colon != nullptr) {
      *colon = '\0';
      parts->port = colon + 1;
   }
}

int UrlPercentDecode(char *text) {
   if (text == nullptr) {
      return URL_DECODE_OK;
   }
   char *start = strchr(text, '%');
   if (start == nullptr) {
      return URL_DECODE_OK;
   }
   char *dst = start;
   const char *src = start;
   while (*src != '\0') {
      if (*src != '%') {
         *dst++ = *src++;
         continue;
      }
      int high = Str_HexDigitValue(src[1]);
      int low = high < 0 ? -1 : Str_HexDigitValue(src[2]);
      if (low < 0) {
         *dst = '\0';
         return URL_DECODE_BAD_ESCAPE;
      }
      char byte = static_cast<char>(high * 16 + low);
      if (byte == '\0') {
         *dst = '\0';
         return URL_DECODE_NUL;
      }
      *dst++ = byte;
      src += 3;
   }
   *dst = '\0';
   if (!Utf8_IsValidBuffer(start, static_cast<size_t>(dst - start))) {
      return URL_DECODE_NOT_UTF8;
   }
   return URL_DECODE_OK;
}

bool Url_Parse(UrlParts *parts) {
   if (parts->text == nullptr) {
      return false;
   }
   char *rest = TakeScheme(parts, parts->text);

   if (rest[0] == '/' && rest[1] == '/') {
      size_t length = strcspn(rest + 2, "/?#");
      memmove(rest, rest + 2, length);
      rest[length] = '\0';
      UrlSplitAuthority(rest, parts);
      rest += length + 2;
   }

   char *hash = strchr(rest, '#');
   if (hash != nullptr) {
      *hash = '\0';
      parts->fragment = hash + 1;
   }
   char *question = strchr(rest, '?');
   if (question != nullptr) {
      *question = '\0';
      parts->query = question + 1;
   }
   parts->path = rest;

   char *decoded[] = {parts->user, parts->password, parts->host, parts->port, parts->path};
   for (char *part : decoded) {
      if (UrlPercentDecode(part) != URL_DECODE_OK) {
         return false;
      }
   }
   return true;
}

}
