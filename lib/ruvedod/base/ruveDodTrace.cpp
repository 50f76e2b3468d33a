/*
 * The I/O trace: what a request moved, at the level RuveDodIOTraceLevel asks for.
 *    1  one line per request;  2  and each vector entry;  3  and the checksum of its data;
 *    4  and the checksum of each sector;  5  and a hex dump of each sector.
 */
#include "ruvedod/base/ruveDodIORecord.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/text/parseUtil.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

const uint32_t kSectorSize = 512;
const uint32_t kBytesPerLine = 16;

void DumpSector(const uint8_t *sector) {
   for (uint32_t line = 0; line < kSectorSize; line += kBytesPerLine) {
      char hex[kBytesPerLine * 3 + 1];
      char text[kBytesPerLine + 1];
      for (uint32_t i = 0; i < kBytesPerLine; i++) {
         const uint8_t byte = sector[line + i];
         snprintf(hex + i * 3, 4, "%02x ", byte);
         text[i] = byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '.';
      }
      text[kBytesPerLine] = '\0';
      Log("RUVEDOD-LIB   : %s%s\n", hex, text);
   }
}

} // namespace

extern "C" void RuveDodIOTrace(const IOVector *iov) {
   const int32_t level = RuveDodIOTraceLevel;
   if (level < 1 || level > 5 || iov == nullptr) {
      return;
   }
   const char *op = iov->read ? "read " : "write";
   Log("RUVEDOD-LIB   : TRACE: %s s: %I64u    n: %I64u : %d\n", op, iov->startSector,
       iov->numSectors, iov->numEntries);
   if (level < 2) {
      return;
   }
   for (uint32_t i = 0; i < iov->numEntries; i++) {
      Log("RUVEDOD-LIB   : TRACE: [%d]: %p:%I64u\n", i, iov->entries[i].iov_base,
          static_cast<uint64_t>(iov->entries[i].iov_len));
   }
   /* A vector without data buffers has nothing to checksum or dump. */
   if (level < 3 || iov->numEntries == 0 || iov->entries[0].iov_base == IOV_NO_BUFFER_ADDRESS) {
      return;
   }
   uint8_t *data = static_cast<uint8_t *>(Mem_MallocOrPanic(iov->numBytes));
   IOV_GatherToBuffer(iov->entries, iov->numEntries, data, iov->numBytes);
   Log("RUVEDOD-LIB   : CHECKSUM: %s s: %I64u    n: %I64u : %#08x\n", op, iov->startSector,
       iov->numSectors, Util_XorChecksum(data, static_cast<int32_t>(iov->numBytes)));
   for (uint64_t s = 0; level >= 4 && s < iov->numBytes / kSectorSize; s++) {
      const uint8_t *sector = data + s * kSectorSize;
      Log("RUVEDOD-LIB   : CHECKSUM:  sector: %I64u     :     %#08x\n", iov->startSector + s,
          Util_XorChecksum(sector, kSectorSize));
      if (level == 5) {
         DumpSector(sector);
      }
   }
   Mem_Free(data);
}
