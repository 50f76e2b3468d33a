/*
 * Content IDs: the 32-bit number a descriptor's CID line carries, renewed when a disk's data
 * first changes, and the long form kept in the disk database.
 */
#include "ruvedod/base/ruveDodContentId.h"

#include <x86intrin.h>

#include <cstdio>

#include "base/log.h"
#include "misc/codec/random.h"

namespace {

uint32_t TimestampWord(void)
{
   const uint64_t tsc = __rdtsc();
   return static_cast<uint32_t>(tsc >> 32) ^ static_cast<uint32_t>(tsc);
}

}  // namespace

extern "C" {

uint32_t RuveDodNewContentID(void)
{
   return TimestampWord();
}

void RuveDodGenerateLongContentID(uint32_t cid, char out[33])
{
   uint32_t words[3];
   if (!RandomBytesWin32(sizeof words, words)) {
      Warning("%s: Random_Crypto() failed\n", "RuveDodGenerateLongContentID");
      for (uint32_t &word : words) {
         word = TimestampWord();
      }
   }
   snprintf(out, 33, "%08x%08x%08x%08x", words[0], words[1], words[2], cid);
}

}  // extern "C"
