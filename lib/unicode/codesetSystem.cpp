/*
 * The current code set and its system conversions.
 *
 * Linux has no ANSI code page: the current code set is UTF-8, and its conversions to and from
 * UTF-16LE are the strict converters of this layer. A test may name another current code set;
 * that one is converted by iconv, strictly: no transliteration, no skipping, and a conversion
 * that iconv reports as irreversible fails like one that stops at invalid input, so that no
 * character silently becomes a look-alike or a default character.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>

#include <atomic>

#include "base/utilMem.h"
#include "misc/container/dynbuf.h"
#include "unicode/codeset.h"
#include "unicode/codesetInternal.h"
#include "unicode/unicodeTypes.h"

namespace {

constexpr const char kUtf8Name[] = "UTF-8";

/* Storage for a name set by the test hook; the published pointer says whether one is set. */
char hookName[64];
std::atomic<const char *> currentCodeSet{nullptr};

bool CurrentIsUtf8()
{
   return Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet()) == STRING_ENCODING_UTF8;
}

/*
 * Free space for iconv's next round: twice the input left (UTF-16 from single bytes) plus
 * room for a multi-byte character, and at least doubling the buffer. iconv reports E2BIG
 * only with fewer free bytes than one character needs, so every call grows the buffer.
 */
bool GrowForIconv(ByteBuffer *db, size_t inputLeft)
{
   if (inputLeft > (SIZE_MAX - 16) / 2) {
      return false;
   }
   size_t want = inputLeft * 2 + 16;
   return CodeSetReserve(db, want > db->allocated ? want : (size_t)db->allocated);
}

/* Converts with iconv between the two names, appending to db; strict. */
bool CodeSetIconv(const char *from, const char *to, const char *buf, size_t size,
                  ByteBuffer *db)
{
   iconv_t cd = iconv_open(to, from);
   if (cd == (iconv_t)-1) {
      return false;
   }
   uint64_t start = db->size;
   char *in = const_cast<char *>(buf);
   size_t inLeft = size;
   bool ok = GrowForIconv(db, inLeft);

   /* One round per refill of the output; a NULL input flushes a stateful encoder's shift. */
   bool flushing = false;
   while (ok) {
      char *out = db->data + db->size;
      size_t outLeft = (size_t)(db->allocated - db->size);
      size_t rc = flushing ? iconv(cd, NULL, NULL, &out, &outLeft)
                           : iconv(cd, &in, &inLeft, &out, &outLeft);
      int err = errno;
      db->size = (uint64_t)(out - db->data);
      if (rc == (size_t)-1) {
         ok = err == E2BIG && GrowForIconv(db, inLeft);
      } else if (rc != 0) {
         ok = false; /* irreversible: iconv substituted something */
      } else if (!flushing) {
         flushing = true;
      } else {
         break;
      }
   }
   iconv_close(cd);
   if (!ok) {
      db->size = start;
   }
   return ok;
}

} // namespace

const char *CodeSet_GetCurrentCodeSet(void)
{
   const char *name = currentCodeSet.load(std::memory_order_acquire);
   return name != nullptr ? name : kUtf8Name;
}

void CodeSet_SetCurrentCodeSetForTest(const char *name)
{
   if (name == NULL) {
      currentCodeSet.store(nullptr, std::memory_order_release);
   } else {
      size_t len = strlen(name);
      VERIFY(len < sizeof hookName);
      memcpy(hookName, name, len + 1);
      currentCodeSet.store(hookName, std::memory_order_release);
   }
   UnicodeResetCurrentEncoding();
}

bool CodeSetWin32MultiByteToUtf16(const char *buf, size_t size, ByteBuffer *db)
{
   if (CurrentIsUtf8()) {
      return CodeSetUtf8ToUtf16(buf, size, db);
   }
   return CodeSetIconv(CodeSet_GetCurrentCodeSet(), "UTF-16LE", buf, size, db);
}

bool CodeSetWin32Utf16ToCurrent(const char *buf, size_t size, ByteBuffer *db)
{
   if (CurrentIsUtf8()) {
      return CodeSetUtf16ToUtf8Append(buf, size, false, db);
   }
   return CodeSetIconv("UTF-16LE", CodeSet_GetCurrentCodeSet(), buf, size, db);
}
