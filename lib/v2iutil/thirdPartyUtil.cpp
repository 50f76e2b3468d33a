/*
 * What the three image-library adapters share: text conversion into blocks that can be
 * wiped, the image path of a file text, the lexical canonicalisation of a path, and loading
 * a library with its entry points.
 *
 * The conversions are done here rather than through the code-set layer because a password
 * passes through them: the code-set layer grows its buffers as it goes and would leave
 * copies of the text in freed memory. Here one block of the largest size the result can have
 * is made first, so wiping that block wipes the only copy.
 */
#include "v2iutil/thirdPartyUtil.h"

#include <cstring>

#include "base/utilMem.h"
#include "misc/win32/win32u.h"
#include "unicode/unicodeBase.h"

const char *const kSpfUtilLibraryName = "libsbimageapi.so";
const char *const kV2iUtilLibraryName = "libV2iRuveDod.so";
const char *const kTibUtilLibraryName = "libacronis_api_vs.so";

namespace {

/* The code point of the valid UTF-8 sequence at text; advances it. */
uint32_t
DecodeUtf8(const unsigned char *&p)
{
   unsigned char lead = *p++;
   if (lead < 0x80) {
      return lead;
   }
   int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
   uint32_t cp = lead & (0x3F >> more);
   for (int i = 0; i < more; i++) {
      cp = (cp << 6) | (*p++ & 0x3F);
   }
   return cp;
}

/* Appends the UTF-8 form of cp at out; returns the end. */
char *
EncodeUtf8(uint32_t cp, char *out)
{
   if (cp < 0x80) {
      *out++ = static_cast<char>(cp);
   } else if (cp < 0x800) {
      *out++ = static_cast<char>(0xC0 | (cp >> 6));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
   } else if (cp < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (cp >> 12));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
   } else {
      *out++ = static_cast<char>(0xF0 | (cp >> 18));
      *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
   }
   return out;
}

bool
IsSeparator(char16_t c)
{
   return c == u'/';
}

/* Whether [start, end) of path is the component "." or "..". */
bool
IsDots(const char16_t *start, const char16_t *end, size_t dots)
{
   if (static_cast<size_t>(end - start) != dots) {
      return false;
   }
   for (const char16_t *p = start; p < end; p++) {
      if (*p != u'.') {
         return false;
      }
   }
   return true;
}

bool
NeedsCanonicalizing(const char16_t *path)
{
   for (const char16_t *p = path; *p != 0; p++) {
      if (p[0] == u'.' && p[1] == u'.') {
         return true;
      }
      if (IsSeparator(p[0]) && p[1] == u'.' && IsSeparator(p[2])) {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" {

char16_t *
ThirdPartyUtilUtf8ToWide(const char *text, size_t length)
{
   if (!Utf8_IsValidBuffer(text, length) || memchr(text, '\0', length) != nullptr) {
      return nullptr;
   }
   /* A UTF-16 text never has more units than its UTF-8 form has bytes. */
   auto *wide = static_cast<char16_t *>(Mem_CallocOrPanic(length + 1, sizeof(char16_t)));
   const auto *p = reinterpret_cast<const unsigned char *>(text);
   const auto *end = p + length;
   size_t n = 0;
   while (p < end) {
      uint32_t cp = DecodeUtf8(p);
      if (cp >= 0x10000) {
         cp -= 0x10000;
         wide[n++] = static_cast<char16_t>(0xD800 | (cp >> 10));
         wide[n++] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
      } else {
         wide[n++] = static_cast<char16_t>(cp);
      }
   }
   return wide;
}

char *
ThirdPartyUtilWideToUtf8(const char16_t *text)
{
   size_t units = Unicode_Utf16Length(text);
   /* At most three bytes per unit: a pair of units makes four. */
   auto *utf8 = static_cast<char *>(Mem_CallocOrPanic(3 * units + 1, 1));
   char *out = utf8;
   for (size_t i = 0; i < units; i++) {
      uint32_t cp = text[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
         cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
         Mem_ZeroFree(utf8, 3 * units + 1);
         return nullptr;
      }
      out = EncodeUtf8(cp, out);
   }
   return utf8;
}

void
ThirdPartyUtilFreeWide(char16_t *text)
{
   if (text != nullptr) {
      Mem_ZeroFree(text, (Unicode_Utf16Length(text) + 1) * sizeof(char16_t));
   }
}

void
ThirdPartyUtilFreeUtf8(char *text)
{
   Util_ZeroFreeString(text);
}

bool
ThirdPartyUtilBuildOnePath(const char *part, size_t length, const char *descriptorDir,
                           char16_t *path, size_t capacity)
{
   size_t dirLength = descriptorDir != nullptr ? strlen(descriptorDir) : 0;
   bool join = dirLength > 0 && (length == 0 || part[0] != '/');
   bool separator = join && descriptorDir[dirLength - 1] != '/';
   size_t total = (join ? dirLength : 0) + (separator ? 1 : 0) + length;
   char *joined = static_cast<char *>(Mem_MallocOrPanic(total + 1));
   char *out = joined;
   if (join) {
      memcpy(out, descriptorDir, dirLength);
      out += dirLength;
   }
   if (separator) {
      *out++ = '/';
   }
   memcpy(out, part, length);
   out[length] = '\0';

   char16_t *wide = ThirdPartyUtilUtf8ToWide(joined, total);
   Mem_Free(joined);
   if (wide == nullptr) {
      return false;
   }
   size_t units = Unicode_Utf16Length(wide);
   bool fits = units < capacity;
   if (fits) {
      memcpy(path, wide, (units + 1) * sizeof(char16_t));
   }
   ThirdPartyUtilFreeWide(wide);
   return fits;
}

bool
ThirdPartyUtilBuildImagePath(const char *fileText, const char *descriptorDir, char16_t *path,
                             size_t capacity)
{
   return ThirdPartyUtilBuildOnePath(fileText, strlen(fileText), descriptorDir, path, capacity);
}

char16_t *
ThirdPartyUtilCanonicalizePath(const char16_t *path)
{
   if (!NeedsCanonicalizing(path)) {
      return nullptr;
   }
   size_t length = Unicode_Utf16Length(path);
   auto *out = static_cast<char16_t *>(Mem_CallocOrPanic(length + 1, sizeof(char16_t)));
   const bool absolute = IsSeparator(path[0]);
   size_t n = 0;       /* units written */
   size_t floor = 0;   /* what ".." may not take away: the root, or leading ".." */
   if (absolute) {
      out[n++] = u'/';
      floor = 1;
   }
   const char16_t *p = path;
   while (*p != 0) {
      while (IsSeparator(*p)) {
         p++;
      }
      const char16_t *start = p;
      while (*p != 0 && !IsSeparator(*p)) {
         p++;
      }
      if (start == p || IsDots(start, p, 1)) {
         continue;
      }
      if (IsDots(start, p, 2)) {
         if (n > floor) {
            /* Take the last component away, with the separator before it. */
            while (n > floor && !IsSeparator(out[n - 1])) {
               n--;
            }
            if (n > floor) {
               n--;
            }
            continue;
         }
         if (absolute) {
            continue; /* above the root is the root */
         }
      }
      if (n > 0 && !IsSeparator(out[n - 1])) {
         out[n++] = u'/';
      }
      memcpy(out + n, start, (p - start) * sizeof(char16_t));
      n += p - start;
      if (!absolute && IsDots(start, p, 2)) {
         floor = n;
      }
   }
   out[n] = 0;
   return out;
}

uint32_t
ThirdPartyUtilLoad(const char *libraryName, const char *const *names, size_t count,
                   HMODULE *module, void **entryPoints)
{
   HMODULE loaded = Win32U_LoadLibrary(libraryName);
   if (loaded == nullptr) {
      return THIRDPARTY_UTIL_NOT_LOADABLE;
   }
   for (size_t i = 0; i < count; i++) {
      entryPoints[i] = Win32U_GetProcAddress(loaded, names[i]);
      if (entryPoints[i] == nullptr) {
         memset(entryPoints, 0, count * sizeof *entryPoints);
         Win32U_FreeLibrary(loaded);
         return THIRDPARTY_UTIL_ENTRY_MISSING;
      }
   }
   *module = loaded;
   return THIRDPARTY_UTIL_OK;
}

uint32_t
ThirdPartyUtilInitState(ThirdPartyUtilState *state, const char *libraryName,
                        const char *const *names, size_t count)
{
   uint32_t result =
      ThirdPartyUtilLoad(libraryName, names, count, &state->module, state->entryPoints);
   state->loaded = result == THIRDPARTY_UTIL_OK;
   return result;
}

void
ThirdPartyUtilUnload(ThirdPartyUtilState *state)
{
   if (state->module != nullptr) {
      Win32U_FreeLibrary(state->module);
   }
   state->module = nullptr;
   memset(state->entryPoints, 0, sizeof state->entryPoints);
   state->loaded = false;
}

} // extern "C"
