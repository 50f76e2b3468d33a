/*
 * Arbitrary formats through the printf engine, in both modes. Every argument is the address
 * of a zeroed block, so any conversion reads something valid: an empty string (narrow or
 * UTF-16), a count target for "%n", or an integer; floating conversions read zeros. Formats
 * with "$" or "*", or with more conversions than arguments, are skipped: they could name
 * arguments that were never passed.
 * Checks: the fixed buffer is NUL-terminated inside its size, and the allocated text equals
 * the fixed one whenever that one was complete.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "string/bsd_vsnprintf.h"
#include "string/str.h"

namespace {

alignas(16) unsigned char g_block[64];

int Fixed(char *buf, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *out = buf;
   const int r = bsd_vsnprintf(&out, size, format, args);
   va_end(args);
   return r;
}

int Allocated(char **out, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   const int r = bsd_vsnprintf(out, 0, format, args);
   va_end(args);
   return r;
}

} // namespace

#define ARGS12 g_block, g_block, g_block, g_block, g_block, g_block, g_block, g_block, \
               g_block, g_block, g_block, g_block
/* The doubles fill the floating-point registers so that "%f" reads defined values. */
#define ARGS ARGS12, ARGS12, ARGS12, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 512) {
      return 0;
   }
   std::string format(reinterpret_cast<const char *>(data), size);
   format.resize(std::strlen(format.c_str()));
   size_t percents = 0;
   for (char c : format) {
      percents += c == '%';
      if (c == '$' || c == '*') {
         return 0;
      }
   }
   if (percents > 12) { /* a long double takes two slots: 36 arguments cover 12 of them */
      return 0;
   }

   std::memset(g_block, 0, sizeof g_block);
   char buf[65];
   buf[64] = '\x7f';
   const int fixed = Fixed(buf, 64, format.c_str(), ARGS);
   if (buf[64] != '\x7f' || std::memchr(buf, '\0', 64) == nullptr) {
      std::abort();
   }
   if (fixed >= 0 && fixed < 4096) {
      std::memset(g_block, 0, sizeof g_block);
      char *out = nullptr;
      const int allocated = Allocated(&out, format.c_str(), ARGS);
      if (allocated != fixed) {
         std::abort();
      }
      if (fixed < 64 && std::memcmp(out, buf, static_cast<size_t>(fixed)) != 0) {
         std::abort();
      }
      Mem_Free(out);
   }

   char bounded[16];
   std::memset(g_block, 0, sizeof g_block);
   Str_FormatTruncating(bounded, sizeof bounded, format.c_str(), ARGS);
   return 0;
}
