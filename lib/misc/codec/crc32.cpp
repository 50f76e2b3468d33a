/*
 * Table-driven CRC-32 and CRC-32C, eight bytes a step (slicing-by-8).
 *
 * Table 0 holds the CRC of each single byte; table k applies table 0 once more to table k-1,
 * so t[k][n] is the effect of byte n followed by k zero bytes. One step then XORs the running
 * value into the first four bytes of an 8-byte block and looks up all eight bytes at once, the
 * first byte in table 7 (it is followed by seven more) and the last in table 0.
 *
 * The tables are computed on first use rather than stored. Building them is guarded by a
 * once-flag per polynomial: two threads that race to build write identical values, but a
 * reader must not see a table half written, so the flag is not a plain boolean. The same step
 * chooses, once per process, whether updates take the processor's CRC instructions (see
 * crc32Hardware.cpp); both paths give identical results.
 */
#include "misc/codec/crc32.h"

#include <functional>
#include <mutex>

#include "misc/codec/crc32Internal.h"

namespace {

struct CrcTableSet {
   std::once_flag built;
   bool useHardware;
   CrcTable t;
};

CrcTableSet crcSet32;
CrcTableSet crcSet32c;

CrcTableSet &
CrcSet(bool crc32)
{
   return crc32 ? crcSet32 : crcSet32c;
}

void
CrcFillTables(CrcTableSet &set, uint32_t poly)
{
   for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int bit = 0; bit < 8; bit++) {
         c = (c & 1) != 0 ? (c >> 1) ^ poly : c >> 1;
      }
      set.t[0][n] = c;
   }
   for (int k = 1; k < 8; k++) {
      for (uint32_t n = 0; n < 256; n++) {
         uint32_t prev = set.t[k - 1][n];
         set.t[k][n] = set.t[0][prev & 0xFF] ^ (prev >> 8);
      }
   }
   set.useHardware = CrcHardwareAvailable();
}

CrcTableSet &
CrcBuiltSet(bool crc32)
{
   CrcTableSet &set = CrcSet(crc32);
   std::call_once(set.built, CrcFillTables, std::ref(set),
                  crc32 ? CRC_POLY_CRC32 : CRC_POLY_CRC32C);
   return set;
}

} // namespace

const CrcTable &
CrcGetTables(bool crc32)
{
   return CrcBuiltSet(crc32).t;
}

uint32_t
CrcTableUpdateRaw(uint32_t c, const uint8_t *p, size_t len, const CrcTable &t)
{
   while (len > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
      c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
      len--;
   }
   for (; len >= 8; p += 8, len -= 8) {
      /* Assembled byte by byte so that the order is little-endian on any host. */
      uint32_t a = (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                    uint32_t{p[3]} << 24) ^ c;
      uint32_t b = uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 |
                   uint32_t{p[7]} << 24;
      c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
          t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
   }
   while (len > 0) {
      c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
      len--;
   }
   return c;
}

uint32_t
CrcUpdateTable(uint32_t crc, const void *buf, size_t len, bool crc32)
{
   return ~CrcTableUpdateRaw(~crc, static_cast<const uint8_t *>(buf), len, CrcGetTables(crc32));
}

uint32_t
CrcXPowMod(uint64_t n, uint32_t poly)
{
   /* Bit 31 is x^0; multiplying by x is a right shift, x^32 folds back as the polynomial. */
   uint32_t v = 0x80000000u;
   for (uint64_t k = 0; k < n; k++) {
      v = (v & 1) != 0 ? (v >> 1) ^ poly : v >> 1;
   }
   return v;
}

void
Crc_BuildTables(bool crc32)
{
   (void)CrcBuiltSet(crc32);
}

uint32_t
Crc_Update(uint32_t crc, const void *buf, size_t len, bool crc32)
{
   /*
    * Callers build the tables first; building here as well costs one load on the way in and
    * keeps an update that comes too early from computing with empty tables.
    */
   const CrcTableSet &set = CrcBuiltSet(crc32);

   if (set.useHardware) {
      return CrcUpdateHardware(crc, buf, len, crc32);
   }
   return ~CrcTableUpdateRaw(~crc, static_cast<const uint8_t *>(buf), len, set.t);
}

void
Crc32c_InitTables(void)
{
   Crc_BuildTables(false);
}

uint32_t
Crc32c_Update(uint32_t crc, const void *buf, size_t len)
{
   return Crc_Update(crc, buf, len, false);
}
