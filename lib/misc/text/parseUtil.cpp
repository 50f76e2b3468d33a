/*
 * Boolean and tristate parsing, the XOR checksum, hex formatting and the thread id.
 *
 * The words are compared without regard to letter case, the digits exactly: "00" is not a
 * boolean.
 */
#include "misc/text/parseUtil.h"

#include <strings.h>

#include "platform/platformSyscall.h"

namespace {

const char *const parseTrueWords[] = {"true", "t", "yes", "y", "on"};
const char *const parseFalseWords[] = {"false", "f", "no", "n", "off"};
const char *const parseDefaultWords[] = {"default", "dontcare", "auto"};

// The array size is deduced, so a word added to a table is picked up without further changes.
template <size_t N>
bool
ParseIsOneOf(const char *str, const char *const (&words)[N])
{
   for (const char *word : words) {
      if (strcasecmp(str, word) == 0) {
         return true;
      }
   }
   return false;
}

/* 1 for a true word, 0 for a false word, -1 for neither. */
int
ParseBoolWord(const char *str)
{
   if (*str == '\0' || ParseIsOneOf(str, parseTrueWords) || (str[0] == '1' && str[1] == '\0')) {
      return 1;
   }
   if (ParseIsOneOf(str, parseFalseWords) || (str[0] == '0' && str[1] == '\0')) {
      return 0;
   }
   return -1;
}

} // namespace

bool
Util_ParseBool(const char *str, bool *error)
{
   if (error != nullptr) {
      *error = false;
   }
   // ParseBoolWord reads the first character, so NULL is turned into "neither" here.
   int value = str != nullptr ? ParseBoolWord(str) : -1;
   if (value < 0) {
      if (error != nullptr) {
         *error = true;
      }
      return false;
   }
   return value == 1;
}

int
Util_ParseTristate(const char *str, bool *error)
{
   *error = false;
   if (str == nullptr) {
      *error = true;
      return 0;
   }
   // A -1 here means "not a boolean word" and must not be returned directly, because to the caller
   // -1 means default.
   int value = ParseBoolWord(str);
   if (value >= 0) {
      return value;
   }
   if (ParseIsOneOf(str, parseDefaultWords)) {
      return -1;
   }
   *error = true;
   return 0;
}

uint32_t
Util_XorChecksum(const void *buf, int32_t len)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   uint32_t sum = 0;
   int32_t i = 0;

   // Written as a subtraction because i + 4 could overflow near the largest length. A negative
   // length skips both loops.
   for (; len - i >= 4; i += 4) {
      // Building the word from bytes gives the same sum on any byte order and needs no alignment.
      // The bytes 01 02 03 04 05 06 give 0x04030201, and the last two then turn it into
      // 0x04030404.
      sum ^= uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 |
             uint32_t{p[i + 3]} << 24;
   }
   for (int shift = 0; i < len; i++, shift += 8) {
      sum ^= uint32_t{p[i]} << shift;
   }
   return sum;
}

bool
Util_FormatHexBytes(char *out, size_t outSize, const uint8_t *bytes, size_t count, char sep)
{
   static const char hexDigits[] = "0123456789ABCDEF";

   // Besides having no room for the NUL, a size of 0 would wrap in the subtraction below.
   if (outSize == 0) {
      return false;
   }
   // With separators n pairs take 3n - 1 characters and a NUL, without them 2n + 1 in total. A
   // buffer of 8 therefore holds two separated pairs or three joined ones.
   size_t fit = sep != '\0' ? outSize / 3 : (outSize - 1) / 2;
   size_t pairs = count < fit ? count : fit;
   char *p = out;

   for (size_t i = 0; i < pairs; i++) {
      if (i > 0 && sep != '\0') {
         *p++ = sep;
      }
      *p++ = hexDigits[bytes[i] >> 4];
      *p++ = hexDigits[bytes[i] & 0xF];
   }
   *p = '\0';
   return pairs == count;
}

uint32_t
Util_GetCurrentThreadId(void)
{
   return static_cast<uint32_t>(Platform_Gettid());
}
