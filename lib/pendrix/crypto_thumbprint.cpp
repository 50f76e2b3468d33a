/*
 * Thumbprint text. The reader is strict about what a value is (one or two hex digits between
 * separators) and lenient only about case and white space, so that a thumbprint copied from a
 * certificate viewer or a configuration file reads the same as our own text.
 */
#include "pendrix/crypto_thumbprint.h"

#include "pendrix/exception.h"
#include "string/strutil.h"

namespace Pendrix::Crypto {

namespace {

bool IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

[[noreturn]] void Fail(const char *reason)
{
   throw Exception(std::string("Malformed certificate thumbprint: ") + reason);
}

} // namespace

Thumbprint ParseThumbprint(std::string_view text)
{
   Thumbprint result;
   size_t i = 0;
   for (;;) {
      while (i < text.size() && IsBlank(text[i])) {
         i++;
      }
      int value = 0;
      int digits = 0;
      while (i < text.size() && Str_HexDigitValue(text[i]) >= 0) {
         if (++digits > 2) {
            Fail("a byte value has more than two hex digits");
         }
         value = value * 16 + Str_HexDigitValue(text[i]);
         i++;
      }
      if (digits == 0) {
         Fail(i < text.size() ? "unexpected character" : "missing byte value");
      }
      result.bytes.push_back(static_cast<uint8_t>(value));
      while (i < text.size() && IsBlank(text[i])) {
         i++;
      }
      if (i == text.size()) {
         break;
      }
      if (text[i] != ':') {
         Fail("unexpected character");
      }
      i++;
   }
   if (result.bytes.size() == 20) {
      result.kind = ThumbprintKind::Sha1;
   } else if (result.bytes.size() == 32) {
      result.kind = ThumbprintKind::Sha256;
   } else {
      Fail("expected 20 (SHA-1) or 32 (SHA-256) byte values");
   }
   return result;
}

std::string FormatThumbprint(const std::vector<uint8_t> &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string text;
   text.reserve(bytes.size() * 3);
   for (size_t i = 0; i < bytes.size(); i++) {
      if (i > 0) {
         text += ':';
      }
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 0xf];
   }
   return text;
}

} // namespace Pendrix::Crypto
