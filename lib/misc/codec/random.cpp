/*
 * Random numbers: the operating system's random source and the TT800 generator.
 *
 * The random source is getrandom(2) on the urandom pool, reached through the platform layer's
 * system-call table so that tests can make it fail or come back short. It blocks only until
 * the kernel's pool has been initialised once after boot and never returns fewer bytes than
 * asked for up to 256 bytes; longer requests may come back short or be interrupted by a
 * signal, so they are completed in a loop. Requests of 2^32 bytes or more are refused before anything is read:
 * callers work with 32-bit counts and such a size is a caller's overflow.
 *
 * TT800 is the generator of Matsumoto and Kurita, seeded by XORing the seed into its published
 * initial table. It stores each new word one place after the word it read, not in that word
 * itself. The sequence of every seed depends on that choice.
 */
#include "misc/codec/random.h"

#include <cerrno>
#include <cstdarg>

#include "base/log.h"
#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

const uint32_t tt800InitialWords[25] = {
   0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23,
   0x24a590ad, 0x69e4b5ef, 0xbf456141, 0x96bc1b7b, 0xa7bdf825,
   0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd, 0xffdc8a9f,
   0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9,
   0x512c0c03, 0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb,
};

/*
 * The log lines carry the Windows-style "%I64d" conversion, which the project's printf engine
 * understands but the compiler's format checking does not; they go through the va_list entry.
 */
void
RandomLog(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
}

} // namespace

/*
 * Reads count bytes from the operating system's random source. Returns 0, or the Win32 error
 * of the failed call.
 */
uint32_t
Random_OsBytes(void *buffer, size_t count)
{
   uint8_t *buf = static_cast<uint8_t *>(buffer);
   while (count > 0) {
      ssize_t n = Platform_Getrandom(buf, count, 0);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return Platform_GetLastError();
      }
      buf += n;
      count -= static_cast<size_t>(n);
   }
   return 0;
}

bool
RandomBytesWin32(size_t count, void *buffer)
{
   static const char fn[] = "RandomBytesWin32";

   if (count > UINT32_MAX) {
      RandomLog("%s: Overflow: %I64d\n", fn, static_cast<long long>(count));
      return false;
   }

   uint32_t err = Random_OsBytes(buffer, count);
   if (err != 0) {
      RandomLog("%s: CryptGenRandom failed: %d\n", fn, static_cast<int>(err));
      return false;
   }
   return true;
}

RandomTt800State *
Random_Tt800Seed(uint32_t seed)
{
   RandomTt800State *state =
      static_cast<RandomTt800State *>(Mem_MallocOrPanic(sizeof(RandomTt800State)));

   for (int k = 0; k < 25; k++) {
      state->words[k] = tt800InitialWords[k] ^ seed;
   }
   state->i = 24;
   state->j = 6;
   return state;
}

uint32_t
Random_Tt800Next(RandomTt800State *state)
{
   state->i = (state->i + 1) % 25;
   state->j = (state->j + 1) % 25;

   uint32_t y = state->words[state->i];
   uint32_t z = state->words[state->j] ^ (y >> 1) ^ ((y & 1) != 0 ? 0x8ebfd028u : 0u);
   state->words[(state->i + 1) % 25] = z;

   z ^= (z << 7) & 0x2b5b2500u;
   z ^= (z << 15) & 0xdb8b0000u;
   z ^= z >> 16;
   return z;
}
