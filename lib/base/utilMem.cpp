/*
 * Allocation that succeeds or stops the process, and the wiping releases.
 *
 * Callers never test these allocations for NULL, so a NULL for a non-zero request must not
 * escape: the heap's failure becomes Mem_PanicOutOfMemory. Zero-sized requests pass the heap's
 * own answer through (which may be NULL) and never stop.
 */
#include "base/utilMem.h"

#include "base/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

/* Word views that may alias the caller's objects of any type. */
typedef uint64_t __attribute__((may_alias)) AliasedU64;
typedef uint32_t __attribute__((may_alias)) AliasedU32;

bool AllMultiplesOf(uintptr_t unit, const void *dst, const void *src, size_t n) {
   return ((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src) | n) &
           (unit - 1)) == 0;
}

} // namespace

extern "C" {

void Mem_PanicOutOfMemory(void) {
   Panic("Unrecoverable memory allocation failure\n");
}

void *Mem_MallocOrPanic(size_t size) {
   void *block = malloc(size);
   if (block == nullptr && size != 0) {
      Mem_PanicOutOfMemory();
   }
   return block;
}

void *Mem_CallocOrPanic(size_t count, size_t size) {
   void *block = calloc(count, size);
   if (block == nullptr && count != 0 && size != 0) {
      Mem_PanicOutOfMemory();
   }
   return block;
}

void *Mem_ReallocOrPanic(void *block, size_t size) {
   if (size == 0) {
      /* Resize to zero releases: done here so every heap (and sanitizer) behaves alike. */
      free(block);
      return nullptr;
   }
   void *resized = realloc(block, size);
   if (resized == nullptr) {
      Mem_PanicOutOfMemory();
   }
   return resized;
}

char *Mem_StrdupOrPanic(const char *s) {
   if (s == nullptr) {
      return nullptr;
   }
   char *copy = strdup(s);
   if (copy == nullptr) {
      Mem_PanicOutOfMemory();
   }
   return copy;
}

char *Mem_StrndupOrPanic(const char *s, size_t n) {
   if (s == nullptr) {
      return nullptr;
   }
   size_t length = strnlen(s, n);
   /* The copy needs length + 1 bytes; a length this close to the limit cannot be served. */
   if (length >= SIZE_MAX - 1) {
      Mem_PanicOutOfMemory();
   }
   char *copy = static_cast<char *>(Mem_MallocOrPanic(length + 1));
   memcpy(copy, s, length);
   copy[length] = '\0';
   return copy;
}

void Mem_Free(void *block) {
   free(block);
}

void Util_Zero(void *block, size_t size) {
   if (block != nullptr && size != 0) {
      /* Unlike memset, explicit_bzero is not removed when the block is released right after. */
      explicit_bzero(block, size);
   }
}

void Mem_ZeroFree(void *block, size_t size) {
   if (block == nullptr) {
      return;
   }
   int savedErrno = errno;
   Util_Zero(block, size);
   free(block);
   errno = savedErrno;
}

void Util_ZeroFreeString(char *s) {
   if (s == nullptr) {
      return;
   }
   int savedErrno = errno;
   Util_Zero(s, strlen(s));
   free(s);
   errno = savedErrno;
}

void *Mem_CopyWords(void *dst, const void *src, size_t n) {
   if (AllMultiplesOf(8, dst, src, n)) {
      AliasedU64 *d = static_cast<AliasedU64 *>(dst);
      const AliasedU64 *s = static_cast<const AliasedU64 *>(src);
      for (size_t i = 0; i < n / 8; i++) {
         d[i] = s[i];
      }
   } else if (AllMultiplesOf(4, dst, src, n)) {
      AliasedU32 *d = static_cast<AliasedU32 *>(dst);
      const AliasedU32 *s = static_cast<const AliasedU32 *>(src);
      for (size_t i = 0; i < n / 4; i++) {
         d[i] = s[i];
      }
   } else {
      unsigned char *d = static_cast<unsigned char *>(dst);
      const unsigned char *s = static_cast<const unsigned char *>(src);
      for (size_t i = 0; i < n; i++) {
         d[i] = s[i];
      }
   }
   return dst;
}

} // extern "C"
