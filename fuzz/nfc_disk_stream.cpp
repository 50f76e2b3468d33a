/*
 * Received disk-stream chunks of arbitrary bytes into the disk back-end's Write, over an
 * in-memory disk behind a recording wrapper table. The first byte chooses the payload: 0
 * metadata, 1 data, both into the disk back-end, 2 delta data into the delta-disk back-end,
 * anything else nothing; its high bits choose whether zero runs may be skipped and whether
 * filters are kept. The rest follows an 8-byte chunk header. A Write answers -1 or the chunk's size, never crashes, and every
 * sector it (or the Close that writes what it left buffered) hands the disk lies inside the
 * capacity.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/utilMem.h"
#include "nfclib/disk/nfcFileDelta.h"
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/disk/nfcFileDskStream.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "ruvedod/ops/ruveDodWrap.h"

namespace {

constexpr uint64_t kCapacity = 2048;
constexpr uint8_t kMetadata = 0;
constexpr uint8_t kData = 1;
constexpr uint8_t kDelta = 2;

std::vector<uint8_t> gSectors(kCapacity * 512);

RuveDodWrapTable
MemoryTable()
{
   RuveDodWrapTable t = RuveDodWrapTableDefault;
   t.Write = [](DiskHandle, uint64_t start, uint64_t n, const void *buffer, RuveDodCallback,
                void *) {
      if (n == 0 || start + n > kCapacity) {
         abort();
      }
      memcpy(gSectors.data() + start * 512, buffer, n * 512);
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.DBSet = [](DiskHandle, const char *key, const char *value) {
      /* The odd first letters are refused, as a disk may refuse an entry. */
      return RuveDodError{strlen(key) + strlen(value) > 0 && (key[0] & 1) != 0 ? RUVEDOD_INVAL
                                                                              : RUVEDOD_SUCCESS};
   };
   t.BlockTrackSetFileName = [](DiskHandle) { return RuveDodError{RUVEDOD_SUCCESS}; };
   t.SidecarUpdateDDB = [](DiskHandle) { return RuveDodError{RUVEDOD_SUCCESS}; };
   t.SetEncryptionKey = [](DiskHandle, const char *, uint32_t) {
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.SetContentID = [](DiskHandle, uint32_t) { return RuveDodError{RUVEDOD_SUCCESS}; };
   t.GetParentContentID = [](DiskHandle, uint32_t *cid) {
      *cid = 0;
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.Close = [](DiskHandle) { return RuveDodError{RUVEDOD_SUCCESS}; };
   return t;
}

const RuveDodWrapTable kTable = MemoryTable();

NfcFileDskHandle *
OpenHandle(uint8_t options)
{
   auto *h = static_cast<NfcFileDskHandle *>(Mem_CallocOrPanic(1, sizeof(NfcFileDskHandle)));
   h->info = static_cast<NfcFileDskInfo *>(Mem_CallocOrPanic(1, sizeof(NfcFileDskInfo)));
   h->info->capacity = kCapacity;
   h->info->cid = kNfcFileDskNone;
   h->info->parentCid = kNfcFileDskNone;
   h->disk = reinterpret_cast<DiskHandle>(0x51);
   h->opened = 1;
   h->created = 1;
   h->bufSectors = kNfcFileDskBufSectors;
   h->skipZeroAllowed = (options & 0x10) != 0;
   h->convFlags = (options & 0x20) != 0 ? NFC_CONV_KEEP_FILTERS : 0;
   return h;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0 || size > (1u << 20)) {
      return 0;
   }
   const uint8_t kind = data[0] & 0x0F;
   if (kind != kMetadata && kind != kData && kind != kDelta) {
      return 0;
   }
   const NfcFileOps &ops = kind == kDelta ? NfcFileDeltaDskOps : NfcFileDskOps;
   static const bool bound = [] {
      NfcRuveDodBindTable(&kTable);
      return true;
   }();
   (void)bound;
   std::vector<uint8_t> chunk(8 + size - 1);
   NfcFileDskPutStreamHdr(chunk.data(), kind == kMetadata);
   memcpy(chunk.data() + 8, data + 1, size - 1);
   NfcFileDskHandle *h = OpenHandle(data[0]);
   /* The same payload twice: a second chunk continues where the first left the stream. */
   for (int i = 0; i < 2; i++) {
      const int64_t r = ops.Write(h, chunk.data(), chunk.size(), nullptr, nullptr);
      const bool emptyData = kind == kData && size == 1 && r == 0;
      if (r != -1 && r != static_cast<int64_t>(chunk.size()) && !emptyData) {
         abort();
      }
      if (r == -1 && h->bufFill != 0) {
         abort();
      }
   }
   ops.Close(h, nullptr);
   return 0;
}
