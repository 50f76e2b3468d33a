/*
 * VHD dynamic and differencing extents: a block allocation table (BAT) of big-endian sector
 * numbers, each allocated block a sector bitmap followed by its data, new blocks appended
 * where the trailing footer lies.
 *
 * Growth keeps the file a VHD at every moment: the footer copy is written at the new end
 * first, then the block (bitmap, zeros and data) over the old footer, then the BAT sector
 * that names the block, and only then are the block's waiters re-driven and the write
 * acknowledged. A write into clear sectors of an allocated block writes its data first and
 * the bitmap after, so that no bitmap on disk names sectors whose data are not there.
 */
#include "ruvedod/formats/vhd/vpcSparse.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/container/bitvector.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/formats/flat/flatCommon.h"
#include "ruvedod/formats/sparse/gCache.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/interface/linkInterface.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodState.h"
#include "unicode/codeset.h"

// Only the file name is taken over from info, and a null name changes nothing and still succeeds.
// The copy is made before the old name is freed, so passing the record's own name back in also
// works.
extern "C" RuveDodError VpcSparseExtentSetInfo(Extent *extent, const ExtentInfo *info)
{
   VpcExtentHead *vpc = reinterpret_cast<VpcExtentHead *>(extent);
   if (info->fileName != nullptr) {
      char *copy = Mem_StrdupOrPanic(info->fileName);
      Mem_Free(vpc->fileName);
      vpc->fileName = copy;
   }
   return RUVEDOD_SUCCESS;
}

// The extent is reached through its VpcExtentHead alone. A record without an open handle answers 0
// and the object library is not asked.
extern "C" uint8_t VpcSparseExtentWaitForIO(Extent *extent)
{
   VpcExtentHead *vpc = reinterpret_cast<VpcExtentHead *>(extent);
   return vpc->handle != 0 ? ObjLib_Wait(vpc->handle, 0, 0) : 0;
}

namespace {

constexpr const char kPrefix[] = "RUVEDOD-VPCSPARSE:";
constexpr int kLogCache = 1548;
constexpr int kLogBusy = 1549;
constexpr int kLogIO = 1551;
constexpr int kLogRWv = 1557;
// All ones reads the same in either byte order, so WriteBatSector can produce this value with a
// plain memset of 0xFF, without a swap. Grow also uses it as the limit for sector numbers.
constexpr uint32_t kUnallocated = 0xFFFFFFFFu;
constexpr uint32_t kObjOpenRead = 1;
constexpr uint32_t kObjOpenWrite = 2;
constexpr uint32_t kObjOpenNoIO = 0x20000;
// Both codes are compared with platformCode after the header was swapped to host order, so the
// letter W (0x57) is the highest byte.
constexpr uint32_t kCodeW2ku = 0x57326B75; /* "W2ku" */
constexpr uint32_t kCodeW2ru = 0x57327275; /* "W2ru" */

struct VpcSparseExtent;

/* A piece of a request (one block) that waits for a bitmap or for a block's growth. */
struct VpcPiece {
   VpcSparseExtent *sparse;
   IOVector *iov;                /* owned */
   RuveDodIOCompletion *completion;
   DiskChain *chain;
   ChainIOHook *hook;
   uint32_t rwFlags;
   bool throughRWv;              /* re-driven by classification, else by DoRWv */
   uint32_t block;               /* the bitmap it waits for */
   VpcPiece *next;
};

/* A block being grown: its whole range is busy until the growth is settled. */
struct VpcGrowth {
   VpcSparseExtent *sparse;
   uint32_t block;
   uint64_t firstSector;         /* extent sectors of the block */
   uint64_t numSectors;
   uint64_t fileSector;          /* where the block goes */
   // Bitmap sectors plus data sectors: a 2 MB block takes 1 + 4096 = 4097.
   uint64_t growthSectors;
   // Until this is set, a BAT sector written on behalf of another growth shows this block as free.
   bool blockWritten;            /* its BAT entry may reach the disk */
   IOVector *iov;                /* the write that grows it, owned */
   RuveDodIOCompletion *completion;
   struct iovec *entries;        /* of the block write */
   uint8_t *zeros;               /* own zeros when the library has none */
   uint8_t *batSector;
   VpcPiece *waiters;            /* first in, first re-driven */
   VpcGrowth *next;
};

/* A write into clear sectors of an allocated block: its data, then its bitmap. */
struct VpcBitmapWrite {
   VpcSparseExtent *sparse;
   uint32_t block;
   // Counted from the start of the block, not of the extent.
   uint64_t firstBit;
   uint64_t numBits;
   // The size of the data, which is what the completion is told; the bitmap's own size never
   // enters it.
   uint64_t bytes;
   RuveDodIOCompletion *completion;
   uint8_t *copy;                /* aligned copy of the bitmap being written */
};

// The state that classification, data I/O and growth share. bat and bitmaps stay null when the
// extent is opened with RUVEDOD_OPEN_NOIO, so a path that uses them needs an open with I/O.
struct VpcBlockState {
   uint32_t sectorsPerBlock;
   uint32_t bitmapBytes;
   uint32_t entries;
   // Kept in disk order so that WriteBatSector can copy a sector straight out of it; numbers go in
   // and out through SetBat and Bat. It runs ahead of the disk: a growing block has its entry here
   // before its block and BAT sector are written.
   uint32_t *bat;                /* big-endian, 4096-aligned */
   uint64_t batOffset;
   /* Block bitmaps keyed by block number, their loaded bits and the pieces waiting for a
    * load; an entry that is cached but not loaded has its read in flight. */
   GTCache *bitmaps;
   // Linked through VpcGrowth::next, the newest first. A growth is in this list from Grow until
   // SettleGrowth.
   VpcGrowth *busy;
   uint64_t grownSectors;
};

// The VpcExtentHead, and the Extent inside it, must stay the first member: Of and VpcExtentNew's
// caller cast between these pointers without any offset.
struct VpcSparseExtent {
   VpcExtentHead vpc;
   // Advanced by Grow as soon as a block is reserved, before any write is issued, so it may lie
   // ahead of what is on disk.
   uint64_t nextFreeSector;      /* where the trailing footer lies */
   VhdFooter footer;             /* swapped */
   VhdDynamicHeader dynamic;     /* swapped */
   uint64_t capacity;
   VpcBlockState bs;
   // The copy at offset 0 exactly as stored. Growth writes these bytes unchanged at the new end,
   // so the checksum in them keeps matching and nothing has to be swapped back.
   uint8_t rawFooter[512];
   // Not moved by growth; LayoutIsSound uses it as the upper limit for the blocks found in the
   // table at open.
   uint64_t footerOffset;        /* of the trailing footer at open */
   // Set by each RWv call and null before the first one, which DoPiece checks before it hands a
   // read to the chain.
   DiskLink *link;               /* the link of the requests, for re-driven reads */
};

VpcSparseExtent *Of(Extent *extent)
{
   return reinterpret_cast<VpcSparseExtent *>(extent);
}

bool Differencing(const VpcSparseExtent *sparse)
{
   return sparse->footer.diskType == VHD_DISK_DIFFERENCING;
}

// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 512 becomes
// 4096, and 0 still yields a 4096-byte block. The memory must go back through free, not Mem_Free.
void *AlignedZeroed(size_t bytes)
{
   size_t rounded = (bytes + 4095) / 4096 * 4096;
   void *block = std::aligned_alloc(4096, rounded != 0 ? rounded : 4096);
   VERIFY(block != nullptr);
   memset(block, 0, rounded);
   return block;
}

/* --- headers ---------------------------------------------------------------------------- */

/* Reads and checks the footer copy and the dynamic header; *valid when they are a VHD's. */
RuveDodError ReadHeaders(uint32_t handle, VhdFooter *footer, VhdDynamicHeader *dynamic,
                         uint8_t *rawFooter, bool *valid)
{
   *valid = false;
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(handle, &size);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   // 1536 is the 512-byte footer copy plus the 1024-byte dynamic header. A shorter file is an
   // error, while a file with the wrong cookie, type or block size returns success with *valid
   // false, so callers have to test both.
   if (size < 1536) {
      return RUVEDOD_INVAL;
   }
   uint8_t buffer[1536];
   RuveDodError result = VpcSyncRead(handle, sizeof buffer, 0, buffer, 0);
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   // Taken before the swap below, because growth needs the bytes in disk order.
   if (rawFooter != nullptr) {
      memcpy(rawFooter, buffer, 512);
   }
   memcpy(footer, buffer, 512);
   memcpy(dynamic, buffer + 512, 1024);
   VpcSwapFooter(footer);
   VpcSwapDynamicHeader(dynamic);
   if ((footer->diskType != VHD_DISK_DYNAMIC && footer->diskType != VHD_DISK_DIFFERENCING) ||
       !VpcCookieIs(footer->cookie, "conectix") || !VpcCookieIs(dynamic->cookie, "cxsparse")) {
      return RUVEDOD_SUCCESS;
   }
   // Two block sizes pass: 0x200000 (2 MB, 4096 sectors) and 0x80000 (512 KB, 1024 sectors). Later
   // code divides by the sectors per block, so a zero size must not get past this point.
   if (dynamic->blockSize != 0x200000 && dynamic->blockSize != 0x80000) {
      Log("%s %x (%u) is not a valid block size \n", kPrefix, dynamic->blockSize,
          dynamic->blockSize);
      return RUVEDOD_SUCCESS;
   }
   *valid = true;
   return RUVEDOD_SUCCESS;
}

/* --- bitmap cache ----------------------------------------------------------------------- */

GCache *Cache(VpcSparseExtent *sparse)
{
   return sparse->bs.bitmaps->cache;
}

// Asks for presence before the lookup and gives null for an absent block. A bitmap returned here
// may still be waiting for its read; Loaded tells whether its bits count.
uint8_t *CachedBitmap(VpcSparseExtent *sparse, uint32_t block)
{
   return GCache_Contains(Cache(sparse), block) ? GCache_Lookup(Cache(sparse), block) : nullptr;
}

/* The block's cache entry, made or taken over, referenced once more and zeroed. */
uint8_t *FreshBitmap(VpcSparseExtent *sparse, uint32_t block)
{
   uint8_t *bitmap = CachedBitmap(sparse, block);
   // Both branches leave the entry with a reference for the caller, which BitmapLoaded or
   // SettleGrowth gives back. The reused entry is cleared because it may hold bits of an earlier
   // use.
   if (bitmap != nullptr) {
      GCache_Ref(Cache(sparse), block);
      memset(bitmap, 0, sparse->bs.bitmapBytes);
   } else {
      bitmap = GCache_Add(Cache(sparse), block);
   }
   return bitmap;
}

// The highest bit of a byte stands for its first sector: bit 10 is tested in byte 1 with 0x80 >> 2
// = 0x20.
bool BitSet(const uint8_t *bitmap, uint64_t bit)
{
   return (bitmap[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

// Works bit by bit across byte borders and leaves the neighbours alone: first 6, count 4 touches
// 0x03 of byte 0 and 0xC0 of byte 1. A count of 0 changes nothing.
void SetBits(uint8_t *bitmap, uint64_t first, uint64_t count, bool value)
{
   for (uint64_t bit = first; bit < first + count; bit++) {
      if (value) {
         bitmap[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      } else {
         bitmap[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
      }
   }
}

/* The sectors from `first` with the same bit as `first`, at most `count`. */
uint64_t RunOfEqualBits(const uint8_t *bitmap, uint64_t first, uint64_t count)
{
   // The result is at least 1, so the loops that cut by it always move on. With a first byte of
   // 0xE0, first 0 and count 8 gives 3; first 3 and count 5 gives 5.
   const bool value = BitSet(bitmap, first);
   uint64_t n = 1;
   while (n < count && BitSet(bitmap, first + n) == value) {
      n++;
   }
   return n;
}

// No range check is made here: the block must already be known to be below bs.entries.
uint32_t Bat(const VpcSparseExtent *sparse, uint32_t block)
{
   return VpcSwap32(sparse->bs.bat[block]);
}

void SetBat(VpcSparseExtent *sparse, uint32_t block, uint32_t sector)
{
   sparse->bs.bat[block] = VpcSwap32(sector);
}

/* --- classification (RWv) --------------------------------------------------------------- */

void Classify(VpcSparseExtent *sparse, DiskChain *chain, IOVector *piece,
              RuveDodIOCompletion *completion, ChainIOHook *hook, uint32_t rwFlags);

/* Hands a run to the chain, which frees it. */
void HandOver(VpcSparseExtent *sparse, DiskChain *chain, IOVector *run,
              RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
              uint32_t rwFlags)
{
   // Read before the call because the chain frees the run, which must not be touched afterwards.
   const uint64_t bytes = run->numBytes;
   RuveDodError handed = sparse->link->ops->ParentRWv(sparse->link, chain, &sparse->vpc.head,
                                                       run, completion, mode, hook, rwFlags);
   // RUVEDOD_ASYNC means the chain reports the completion itself. Any other result is reported
   // here, so that the run's bytes are still accounted for.
   if (handed != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, bytes, handed);
   }
}

VpcPiece *NewPiece(VpcSparseExtent *sparse, IOVector *iov, RuveDodIOCompletion *completion,
                   DiskChain *chain, ChainIOHook *hook, uint32_t rwFlags, bool throughRWv,
                   uint32_t block)
{
   // The piece takes over iov. Classify therefore passes its own vector, while DoPiece, whose
   // vector belongs to its caller, passes a clone.
   VpcPiece *piece = static_cast<VpcPiece *>(Mem_CallocOrPanic(1, sizeof *piece));
   *piece = {sparse, iov, completion, chain, hook, rwFlags, throughRWv, block, nullptr};
   return piece;
}

void RedrivePiece(VpcSparseExtent *sparse, VpcPiece *piece);

void FailPiece(VpcPiece *piece, RuveDodError error)
{
   // The completion is told the full size of the piece along with the error, and the size has to
   // be read before the vector is freed.
   DiskLinkIOCompletionDone(piece->completion, piece->iov->numBytes, error);
   IOV_Free(piece->iov);
   Mem_Free(piece);
}

/* A piece parked on a bitmap load: it goes again when the load ends well, else fails. */
void BitmapWaitOver(void *data, RuveDodError error)
{
   VpcPiece *piece = static_cast<VpcPiece *>(data);
   VpcSparseExtent *sparse = piece->sparse;
   if (error != RUVEDOD_SUCCESS) {
      FailPiece(piece, error);
      return;
   }
   Log_Level(kLogCache, "%s \"%s\" : async wait: I/O on CT %d complete \n", kPrefix,
             sparse->vpc.fileName, piece->block);
   RedrivePiece(sparse, piece);
}

// A block whose entry has left the cache counts as neither loaded nor loading, so the next request
// for it reads the bitmap again.
bool Loaded(VpcSparseExtent *sparse, uint32_t block)
{
   return GCache_Contains(Cache(sparse), block) && GTCache_IsLoaded(sparse->bs.bitmaps, block);
}

bool Loading(VpcSparseExtent *sparse, uint32_t block)
{
   return GCache_Contains(Cache(sparse), block) && !GTCache_IsLoaded(sparse->bs.bitmaps, block);
}

// The piece that starts a read travels with it here rather than in the cache's waiter list, so
// BitmapLoaded re-drives it ahead of those that queued up behind it.
struct BitmapLoad {
   VpcSparseExtent *sparse;
   uint32_t block;
   VpcPiece *piece;
};

void BitmapLoaded(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   BitmapLoad *load = static_cast<BitmapLoad *>(data);
   VpcSparseExtent *sparse = load->sparse;
   const uint32_t block = load->block;
   VpcPiece *piece = load->piece;
   Mem_Free(load);
   // Gives back the reference that FreshBitmap took for the duration of the read.
   GCache_Unref(Cache(sparse), block);
   // A read that succeeds but comes back short would leave part of the bitmap as zeros, which
   // would pass for clear sectors, so it is turned into an end-of-file error.
   if (result == OBJLIB_SUCCESS && bytes < sparse->bs.bitmapBytes) {
      result = ObjLib_MakeError(OBJLIB_READEOF, 0);
   }
   if (result != OBJLIB_SUCCESS) {
      Log("%s \"%s\" : failed to load CM cache entry %d.\n", kPrefix, sparse->vpc.fileName,
          block);
      const RuveDodError error = RuveDod_MakeErrorFromObjLib(result);
      /* The pieces that waited for this read fail with it; a later request reads it again. */
      if (GCache_RefCount(Cache(sparse), block) == 0) {
         GCache_Remove(Cache(sparse), block);
      }
      FailPiece(piece, error);
      GTCache_FireWaiters(sparse->bs.bitmaps, block, error);
      return;
   }
   // Must come before the pieces are re-driven: they test Loaded first, and would otherwise find
   // the block still loading and park again.
   GTCache_SetLoaded(sparse->bs.bitmaps, block, true);
   Log_Level(kLogCache, "%s \"%s\" : CM #%d loaded (%I64u bytes) \n", kPrefix,
             sparse->vpc.fileName, block, bytes);
   RedrivePiece(sparse, piece);
   GTCache_FireWaiters(sparse->bs.bitmaps, block, RUVEDOD_SUCCESS);
}

/* Parks the piece on the block's bitmap, reading it unless a read is in flight. */
void AwaitBitmap(VpcSparseExtent *sparse, VpcPiece *piece)
{
   const uint32_t block = piece->block;
   // One read per block at a time: pieces arriving during it join the waiters and are answered by
   // its outcome.
   if (Loading(sparse, block)) {
      GTCache_AddWaiter(sparse->bs.bitmaps, block, BitmapWaitOver, piece);
      return;
   }
   uint8_t *bitmap = FreshBitmap(sparse, block);
   // Marked before the read is issued, so that from here on Loading holds for the block and later
   // pieces wait instead of starting a second read.
   GTCache_SetLoaded(sparse->bs.bitmaps, block, false);
   // The bitmap is the first thing in a block, so the BAT sector locates it directly: sector 5
   // gives byte 2560.
   const uint64_t offset = uint64_t{Bat(sparse, block)} * 512;
   Log_Level(kLogCache, "%s \"%s\" : loading CM #%d located at offset %d\n", kPrefix,
             sparse->vpc.fileName, block, static_cast<int>(offset));
   BitmapLoad *load = static_cast<BitmapLoad *>(Mem_CallocOrPanic(1, sizeof *load));
   *load = {sparse, block, piece};
   struct iovec entry = {bitmap, sparse->bs.bitmapBytes};
   RuveDodCryptoRWv(nullptr, sparse->vpc.handle, true, &entry, 1, offset,
                    sparse->bs.bitmapBytes, 0, BitmapLoaded, load);
}

/* One piece inside one block: to the chain by its state, or parked until its bitmap is in. */
void Classify(VpcSparseExtent *sparse, DiskChain *chain, IOVector *piece,
              RuveDodIOCompletion *completion, ChainIOHook *hook, uint32_t rwFlags)
{
   const uint32_t spb = sparse->bs.sectorsPerBlock;
   const uint64_t block64 = piece->startSector / spb;
   if (block64 >= sparse->bs.entries) {
      Log("%s \"%s\" : sector %I64u lies beyond the block table.\n", kPrefix,
          sparse->vpc.fileName, piece->startSector);
      DiskLinkIOCompletionDone(completion, piece->numBytes, RUVEDOD_INVAL);
      IOV_Free(piece);
      return;
   }
   const uint32_t block = static_cast<uint32_t>(block64);
   // With no block there is no bitmap to consult, so the whole piece goes to the parent side in
   // one run, for dynamic and differencing disks alike.
   if (Bat(sparse, block) == kUnallocated) {
      HandOver(sparse, chain, piece, completion, LINK_RUN_FROM_PARENT, hook, rwFlags);
      return;
   }
   if (!Loaded(sparse, block)) {
      // Ownership of the vector moves to the parked piece. The true flag sends it back through
      // this function once the bitmap is in, with its hook and flags kept.
      AwaitBitmap(sparse, NewPiece(sparse, piece, completion, chain, hook, rwFlags, true, block));
      return;
   }
   const uint8_t *bitmap = GCache_Lookup(Cache(sparse), block);
   // A clear sector in an allocated block falls through to the parent on a differencing disk and
   // reads as zeros on a dynamic one.
   const uint32_t clearMode = Differencing(sparse) ? LINK_RUN_FROM_PARENT : LINK_RUN_ZEROS;
   // Each pass peels off one run of equal bits. For 8 sectors over a bitmap byte of 0xE0, the
   // first 3 go as LINK_RUN_IN_EXTENT and the other 5 with clearMode. When the run covers all that
   // is left, the piece itself is handed over and the loop ends.
   while (piece != nullptr) {
      const uint64_t first = piece->startSector % spb;
      const uint64_t run = RunOfEqualBits(bitmap, first, piece->numSectors);
      IOVector *front = piece;
      if (run < piece->numSectors) {
         front = IOV_SplitFront(piece, run, 512);
      } else {
         piece = nullptr;
      }
      Log_Level(kLogRWv, "%s \"%s\" : processing %I64u sectors.\n", kPrefix,
                sparse->vpc.fileName, front->numSectors);
      HandOver(sparse, chain, front, completion,
               BitSet(bitmap, first) ? uint32_t{LINK_RUN_IN_EXTENT} : clearMode, hook, rwFlags);
   }
}

RuveDodError DoPiece(VpcSparseExtent *sparse, DiskChain *chain, IOVector *iov,
                     RuveDodIOCompletion *completion);

void RedrivePiece(VpcSparseExtent *sparse, VpcPiece *piece)
{
   // The two ways differ in ownership: Classify consumes the vector, DoPiece leaves it to be freed
   // here. DoPiece's return value is dropped because its outcome, errors included, goes through
   // the completion.
   if (piece->throughRWv) {
      Classify(sparse, piece->chain, piece->iov, piece->completion, piece->hook,
               piece->rwFlags);
   } else {
      DoPiece(sparse, piece->chain, piece->iov, piece->completion);
      IOV_Free(piece->iov);
   }
   Mem_Free(piece);
}

RuveDodError VpcSparseExtentRWv(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                                RuveDodIOCompletion *completion, ChainIOHook *hook,
                                uint32_t rwFlags)
{
   VpcSparseExtent *sparse = Of(extent);
   // Remembered because a read re-driven after a failed growth arrives without a link argument.
   sparse->link = link;
   const uint32_t spb = sparse->bs.sectorsPerBlock;
   while (iov->numSectors > 0) {
      // Cuts the request at block borders, since Classify looks at one BAT entry only. With 4096
      // sectors per block, 10 sectors from 4090 become 6 and then 4.
      const uint64_t inBlock = spb - iov->startSector % spb;
      Classify(sparse, chain, IOV_SplitFront(iov, std::min(inBlock, iov->numSectors), 512),
               completion, hook, rwFlags);
   }
   /* The request's vector is this extent's to free once it is split. */
   IOV_Free(iov);
   // Every result goes through the completion, even when all pieces were already settled inside
   // this call.
   return RUVEDOD_ASYNC;
}

/* --- data I/O, bitmap updates and growth (DoRWv) ------------------------------------------ */

VpcGrowth *BusyRange(VpcSparseExtent *sparse, uint64_t first, uint64_t count)
{
   // Overlap of half-open ranges, so ranges that only touch do not meet: a growth over sectors
   // 4096 to 8191 does not hold up a request that starts at 8192.
   for (VpcGrowth *growth = sparse->bs.busy; growth != nullptr; growth = growth->next) {
      if (first < growth->firstSector + growth->numSectors &&
          growth->firstSector < first + count) {
         return growth;
      }
   }
   return nullptr;
}

/* Reads or writes a piece whose sectors the block holds. */
void ClumpRWv(VpcSparseExtent *sparse, const IOVector *iov, uint32_t block,
              ObjLibIOCallback callback, void *data)
{
   const uint64_t inBlock = iov->startSector % sparse->bs.sectorsPerBlock;
   // The data follow the bitmap inside the block. With 2 MB blocks, extent sector 4100 in a block
   // at file sector 5 lies at (5 + 1 + 4) * 512 = byte 5120. The range must stay inside one block,
   // because the next block may lie anywhere in the file.
   const uint64_t offset =
      (uint64_t{Bat(sparse, block)} + sparse->bs.bitmapBytes / 512 + inBlock) * 512;
   Log_Level(kLogIO, "%s %s Processing File %s %I64u sectors %I64u bytes(%s).\n", kPrefix,
             "VpcSparseExtentDoClumpRWv", sparse->vpc.fileName, iov->numSectors, iov->numBytes,
             iov->read != 0 ? "read" : "write");
   RuveDodCryptoRWv(nullptr, sparse->vpc.handle, iov->read != 0, iov->entries, iov->numEntries,
                    offset, iov->numBytes, 0, callback, data);
}

void BitmapWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   VpcBitmapWrite *write = static_cast<VpcBitmapWrite *>(data);
   VpcSparseExtent *sparse = write->sparse;
   RuveDodError error = RUVEDOD_SUCCESS;
   // A short write counts as a failure even when the library reports success, since part of the
   // bitmap did not reach the disk.
   if (result == OBJLIB_SUCCESS && bytes < sparse->bs.bitmapBytes) {
      result = ObjLib_MakeError(OBJLIB_WRITEEOF, 0);
   }
   if (result != OBJLIB_SUCCESS) {
      Log("%s \"%s\" : Failed to write CM %d. Requested %I64u byte(s), returned %I64u "
          "byte(s). %s (%I64x).\n",
          kPrefix, sparse->vpc.fileName, write->block,
          static_cast<uint64_t>(sparse->bs.bitmapBytes), bytes, ObjLib_ErrorMessage(result),
          static_cast<uint64_t>(result));
      error = RuveDod_MakeErrorFromObjLib(result);
      /* The bitmap on disk does not name the sectors: neither does the one in memory. */
      uint8_t *bitmap = CachedBitmap(sparse, write->block);
      if (bitmap != nullptr) {
         SetBits(bitmap, write->firstBit, write->numBits, false);
      }
   } else {
      Log_Level(kLogBusy, "%s CM #%d written to disk.\n", kPrefix, write->block);
   }
   // Ends the reference that DoPiece took before the data write; it is dropped only after the bits
   // have been put right in the cached bitmap.
   GCache_Unref(Cache(sparse), write->block);
   // The copy came from aligned_alloc and the record from Mem_CallocOrPanic, so each goes back its
   // own way. The completion and byte count are saved first because they live in the record.
   free(write->copy);
   RuveDodIOCompletion *completion = write->completion;
   const uint64_t pieceBytes = write->bytes;
   Mem_Free(write);
   DiskLinkIOCompletionDone(completion, pieceBytes, error);
}

void ClearBitsDataWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   VpcBitmapWrite *write = static_cast<VpcBitmapWrite *>(data);
   VpcSparseExtent *sparse = write->sparse;
   if (result == OBJLIB_SUCCESS && bytes < write->bytes) {
      result = ObjLib_MakeError(OBJLIB_WRITEEOF, 0);
   }
   // The bits have not been set yet at this point, so a failed data write has nothing to undo in
   // the bitmap: the sectors still count as clear.
   if (result != OBJLIB_SUCCESS) {
      Log("%s \"%s\" : failed to write into CM %d: %s (%I64x).\n", kPrefix,
          sparse->vpc.fileName, write->block, ObjLib_ErrorMessage(result),
          static_cast<uint64_t>(result));
      GCache_Unref(Cache(sparse), write->block);
      RuveDodIOCompletion *completion = write->completion;
      const uint64_t pieceBytes = write->bytes;
      Mem_Free(write);
      DiskLinkIOCompletionDone(completion, pieceBytes, RuveDod_MakeErrorFromObjLib(result));
      return;
   }
   /* Only now do the bits name the sectors, so a bitmap written from here on, this one or
    * another piece's, never names data still in flight. */
   uint8_t *bitmap = GCache_Lookup(Cache(sparse), write->block);
   SetBits(bitmap, write->firstBit, write->numBits, true);
   // A snapshot is written instead of the cached bitmap, because other pieces may set or clear
   // bits in the cache while this write is in flight.
   write->copy = static_cast<uint8_t *>(AlignedZeroed(sparse->bs.bitmapBytes));
   memcpy(write->copy, bitmap, sparse->bs.bitmapBytes);
   struct iovec entry = {write->copy, sparse->bs.bitmapBytes};
   // The request is not complete yet: BitmapWritten reports it once the bitmap, too, is on disk.
   RuveDodCryptoRWv(nullptr, sparse->vpc.handle, false, &entry, 1,
                    uint64_t{Bat(sparse, write->block)} * 512, sparse->bs.bitmapBytes, 0,
                    BitmapWritten, write);
}

/* The BAT sector that holds the block's entry, with blocks not yet written shown free. */
void WriteBatSector(VpcGrowth *growth, ObjLibIOCallback callback)
{
   VpcSparseExtent *sparse = growth->sparse;
   const uint64_t batBytes = uint64_t{sparse->bs.entries} * 4;
   const uint64_t entryByte = uint64_t{growth->block} * 4;
   // Rounds down to the 512-byte piece of the table that holds the entry: block 200 is byte 800,
   // so the write starts at 512. The last piece may be shorter: in a table of 130 entries (520
   // bytes) it runs from 512 to 520, 8 bytes.
   const uint64_t from = entryByte / 512 * 512;
   const uint64_t to = std::min(from + 512, batBytes);
   growth->batSector = static_cast<uint8_t *>(AlignedZeroed(512));
   memcpy(growth->batSector, reinterpret_cast<uint8_t *>(sparse->bs.bat) + from, to - from);
   // The table in memory already names blocks of other growths whose data are still on their way.
   // Putting those entries on disk now would point at sectors without a valid block, so they are
   // blanked in the copy only. The growth being served has blockWritten set and keeps its entry.
   for (VpcGrowth *other = sparse->bs.busy; other != nullptr; other = other->next) {
      const uint64_t at = uint64_t{other->block} * 4;
      if (!other->blockWritten && at >= from && at < to) {
         memset(growth->batSector + (at - from), 0xFF, 4);
      }
   }
   struct iovec entry = {growth->batSector, to - from};
   RuveDodCryptoRWv(nullptr, sparse->vpc.handle, false, &entry, 1, sparse->bs.batOffset + from,
                    to - from, 0, callback, growth);
}

void RemoveBusy(VpcSparseExtent *sparse, VpcGrowth *growth)
{
   // Walks the links rather than the nodes, so removing the first growth needs no special case. A
   // growth that is not in the list changes nothing.
   for (VpcGrowth **link = &sparse->bs.busy; *link != nullptr; link = &(*link)->next) {
      if (*link == growth) {
         *link = growth->next;
         return;
      }
   }
}

/* Ends a growth: the block's waiters go again (on an unallocated block after a failure, so a
 * write among them grows it anew) and the request's piece completes. */
void SettleGrowth(VpcGrowth *growth, RuveDodError error)
{
   VpcSparseExtent *sparse = growth->sparse;
   // The reference has held the new bitmap in the cache since Grow; it must go before the count is
   // tested below, or the entry could not be removed.
   GCache_Unref(Cache(sparse), growth->block);
   if (error != RUVEDOD_SUCCESS) {
      SetBat(sparse, growth->block, kUnallocated);
      GTCache_SetLoaded(sparse->bs.bitmaps, growth->block, false);
      if (GCache_RefCount(Cache(sparse), growth->block) == 0) {
         GCache_Remove(Cache(sparse), growth->block);
      }
      // Space is given back only if no later growth was placed behind this one. With 4097-sector
      // growths at 100 and 4197, nextFreeSector is 8294; if the first fails, 8294 differs from
      // 4197 and its sectors stay reserved, since lowering the mark would hand out the second
      // block again.
      if (sparse->nextFreeSector == growth->fileSector + growth->growthSectors) {
         sparse->nextFreeSector = growth->fileSector;
         sparse->bs.grownSectors -= growth->growthSectors;
      }
   }
   // Must happen before the waiters go again, as they would otherwise find the block busy and
   // queue on a growth that is about to be freed.
   RemoveBusy(sparse, growth);
   Log_Level(kLogBusy, "%s### setting sectors cool at: %I64u %I64u\n", kPrefix,
             growth->firstSector, growth->numSectors);
   // What is still needed is copied out first, because the growth is freed before the completion
   // and the waiters run.
   VpcPiece *waiters = growth->waiters;
   RuveDodIOCompletion *completion = growth->completion;
   const uint64_t bytes = growth->iov->numBytes;
   IOV_Free(growth->iov);
   Mem_Free(growth->entries);
   free(growth->zeros);
   free(growth->batSector);
   Mem_Free(growth);
   DiskLinkIOCompletionDone(completion, bytes, error);
   while (waiters != nullptr) {
      VpcPiece *piece = waiters;
      // Read before the re-drive, which frees the piece. A re-driven write may itself start a new
      // growth of this block, and the pieces after it then queue on that one.
      waiters = piece->next;
      Log_Level(kLogBusy, "%s### firing waiter :\n", kPrefix);
      RedrivePiece(sparse, piece);
   }
}

void GrowthBatWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   VpcGrowth *growth = static_cast<VpcGrowth *>(data);
   // The length that WriteBatSector asked for, worked out again: with 130 entries and block 129 it
   // is 520 - 512 = 8 bytes, otherwise at most 512.
   const uint64_t wanted = std::min<uint64_t>(512, uint64_t{growth->sparse->bs.entries} * 4 -
                                                      uint64_t{growth->block} * 4 / 512 * 512);
   if (result == OBJLIB_SUCCESS && bytes < wanted) {
      result = ObjLib_MakeError(OBJLIB_WRITEEOF, 0);
   }
   RuveDodError error = RUVEDOD_SUCCESS;
   if (result != OBJLIB_SUCCESS) {
      Log("%s \"%s\" : failed to write BAT to VHD disk. %I64u byte(s) processed. %s (%I64x).\n",
          kPrefix, growth->sparse->vpc.fileName, bytes, ObjLib_ErrorMessage(result),
          static_cast<uint64_t>(result));
      error = RuveDod_MakeErrorFromObjLib(result);
   }
   SettleGrowth(growth, error);
}

// Common end for growths that stop before their BAT write. A null what means that the library's
// text for result is logged instead.
void GrowthFailed(VpcGrowth *growth, const char *what, ObjLibError result)
{
   Log("%s \"%s\" : failed to grow disk: %s (%I64x).\n", kPrefix, growth->sparse->vpc.fileName,
       what != nullptr ? what : ObjLib_ErrorMessage(result), static_cast<uint64_t>(result));
   SettleGrowth(growth, RuveDod_MakeErrorFromObjLib(result));
}

void GrowthBlockWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   VpcGrowth *growth = static_cast<VpcGrowth *>(data);
   const uint64_t wanted = growth->growthSectors * 512;
   if (result == OBJLIB_SUCCESS && bytes < wanted) {
      result = ObjLib_MakeError(OBJLIB_WRITEEOF, 0);
   }
   if (result != OBJLIB_SUCCESS) {
      GrowthFailed(growth, nullptr, result);
      return;
   }
   // Has to be set before the call below, which would otherwise blank this block's own entry as
   // not yet written.
   growth->blockWritten = true;
   WriteBatSector(growth, GrowthBatWritten);
}

void GrowthFooterWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   VpcGrowth *growth = static_cast<VpcGrowth *>(data);
   VpcSparseExtent *sparse = growth->sparse;
   if (result == OBJLIB_SUCCESS && bytes < 512) {
      result = ObjLib_MakeError(OBJLIB_WRITEEOF, 0);
   }
   if (result != OBJLIB_SUCCESS) {
      GrowthFailed(growth, nullptr, result);
      return;
   }
   /* The bitmap, zeros up to the data, the data, zeros to the block's end. */
   const uint64_t spb = sparse->bs.sectorsPerBlock;
   // The block is written in one go, so the request is padded to its full size. For 8 sectors at
   // sector 16 of a 2 MB block, head is 8192 bytes, the data 4096 and tail 2084864, together
   // 2097152.
   const uint64_t head = (growth->iov->startSector % spb) * 512;
   const uint64_t tail = spb * 512 - head - growth->iov->numBytes;
   const uint8_t *zeros = RuveDodZeroBuffer;
   if (zeros == nullptr) {
      // A whole block's worth covers both head and tail, neither of which can exceed it;
      // SettleGrowth frees it.
      growth->zeros = static_cast<uint8_t *>(AlignedZeroed(spb * 512));
      zeros = growth->zeros;
   }
   // Room for the request's own entries plus the bitmap, the head and the tail; the last two are
   // left out when empty.
   const uint32_t count = growth->iov->numEntries + 3;
   growth->entries = static_cast<struct iovec *>(Mem_CallocOrPanic(count, sizeof(struct iovec)));
   uint32_t n = 0;
   // The cached bitmap as Grow filled it, with bits for the request's sectors alone. The padding
   // therefore stays clear and does not hide a parent's data on a differencing disk.
   growth->entries[n++] = {GCache_Lookup(Cache(sparse), growth->block), sparse->bs.bitmapBytes};
   if (head != 0) {
      growth->entries[n++] = {const_cast<uint8_t *>(zeros), head};
   }
   for (uint32_t i = 0; i < growth->iov->numEntries; i++) {
      growth->entries[n++] = growth->iov->entries[i];
   }
   if (tail != 0) {
      growth->entries[n++] = {const_cast<uint8_t *>(zeros), tail};
   }
   // The write starts where the old trailing footer lies. This is why it waits for the footer at
   // the new end to succeed.
   RuveDodCryptoRWv(nullptr, sparse->vpc.handle, false, growth->entries, n,
                    growth->fileSector * 512, growth->growthSectors * 512, 0,
                    GrowthBlockWritten, growth);
}

void Grow(VpcSparseExtent *sparse, IOVector *iov, RuveDodIOCompletion *completion,
          uint32_t block)
{
   const uint64_t spb = sparse->bs.sectorsPerBlock;
   VpcGrowth *growth = static_cast<VpcGrowth *>(Mem_CallocOrPanic(1, sizeof *growth));
   growth->sparse = sparse;
   growth->block = block;
   growth->firstSector = uint64_t{block} * spb;
   growth->numSectors = spb;
   growth->fileSector = sparse->nextFreeSector;
   growth->growthSectors = sparse->bs.bitmapBytes / 512 + spb;
   // The caller frees its vector when DoPiece returns, while the growth needs the data until the
   // block is written.
   growth->iov = IOV_Clone(iov);
   growth->completion = completion;

   Log_Level(kLogCache, "%s File %s Creating CM #%d.\n", kPrefix, sparse->vpc.fileName, block);
   // Nothing is read for a new block: its bitmap begins as zeros, takes the request's bits and is
   // declared loaded at once.
   uint8_t *bitmap = FreshBitmap(sparse, block);
   GTCache_SetLoaded(sparse->bs.bitmaps, block, true);
   SetBits(bitmap, iov->startSector % spb, iov->numSectors, true);
   // From here the block looks allocated in memory. The busy entry added right after makes DoPiece
   // park further pieces for it until the disk has caught up.
   SetBat(sparse, block, static_cast<uint32_t>(growth->fileSector));
   growth->next = sparse->bs.busy;
   sparse->bs.busy = growth;
   Log_Level(kLogBusy, "%s### setting sectors busy at: %I64u %I64u\n", kPrefix,
             growth->firstSector, growth->numSectors);
   Log_Level(kLogCache, "%s \"%s\" : Growing disk by %I64u sectors.\n", kPrefix,
             sparse->vpc.fileName, growth->growthSectors);
   // Moved on before any write is issued, so that another block growing meanwhile gets its own
   // range behind this one.
   sparse->nextFreeSector += growth->growthSectors;
   sparse->bs.grownSectors += growth->growthSectors;
   // Compares the sector after the block with the largest 32-bit number. The growth is already
   // registered here, so GrowthFailed can undo the table entry, the bitmap and the reserved space
   // in the usual way.
   if (sparse->nextFreeSector > kUnallocated) {
      /* Sectors beyond 2^32 cannot be named by the table. */
      GrowthFailed(growth, "The file cannot grow beyond what the block table can name",
                   ObjLib_MakeError(OBJLIB_WRITEEOF, 0));
      return;
   }
   // Goes behind the new block: with the footer at sector 100 and a growth of 4097 sectors, the
   // copy lands at sector 4197, byte 2148864, and the old footer is still untouched.
   struct iovec entry = {sparse->rawFooter, 512};
   RuveDodCryptoRWv(nullptr, sparse->vpc.handle, false, &entry, 1,
                    (growth->fileSector + growth->growthSectors) * 512, 512, 0,
                    GrowthFooterWritten, growth);
}

void DataDone(void *data, uint32_t tag, uint64_t bytes, ObjLibError result)
{
   DiskLinkIOCompletionDoneObjLib(data, tag, bytes, result);
}

/* One piece inside one block. */
RuveDodError DoPiece(VpcSparseExtent *sparse, DiskChain *chain, IOVector *iov,
                     RuveDodIOCompletion *completion)
{
   const uint32_t spb = sparse->bs.sectorsPerBlock;
   const uint64_t block64 = iov->startSector / spb;
   if (block64 >= sparse->bs.entries) {
      DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_INVAL);
      return RUVEDOD_INVAL;
   }
   const uint32_t block = static_cast<uint32_t>(block64);
   // Has to come before the BAT and bitmap tests, which already show a growing block as allocated
   // and loaded. A write let through now could be overwritten by the zeros of the block write. As
   // the range is the whole block, reads of it wait as well.
   VpcGrowth *busy = BusyRange(sparse, iov->startSector, iov->numSectors);
   if (busy != nullptr) {
      Log_Level(kLogBusy, "%s### busy sectors: %I64u %I64u\n", kPrefix, busy->firstSector,
                busy->numSectors);
      Log_Level(kLogBusy, "%s Waiting on busy clumps\n", kPrefix);
      Log_Level(kLogBusy, "%s### adding a waiter for sectors at: %I64u %I64u\n", kPrefix,
                iov->startSector, iov->numSectors);
      VpcPiece *piece =
         NewPiece(sparse, IOV_Clone(iov), completion, chain, nullptr, 0, false, block);
      // Appended at the end, which keeps overlapping writes in the order in which they arrived.
      VpcPiece **tail = &busy->waiters;
      while (*tail != nullptr) {
         tail = &(*tail)->next;
      }
      *tail = piece;
      return RUVEDOD_ASYNC;
   }
   if (Bat(sparse, block) == kUnallocated) {
      if (iov->read != 0) {
         /* A read re-driven after a failed growth: the block holds nothing. Without a link
          * to ask (no request came through RWv) a dynamic disk reads zeros there. */
         if (sparse->link != nullptr) {
            // The chain frees what it is given, hence the clone.
            HandOver(sparse, chain, IOV_Clone(iov), completion, LINK_RUN_FROM_PARENT, nullptr, 0);
         } else if (!Differencing(sparse)) {
            IOV_ZeroFill(iov);
            DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
         } else {
            DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_INVAL);
         }
         return RUVEDOD_ASYNC;
      }
      Grow(sparse, iov, completion, block);
      return RUVEDOD_ASYNC;
   }
   if (!Loaded(sparse, block)) {
      /* Not reached through RWv, which loads the bitmap first; classify it again. */
      AwaitBitmap(sparse,
                  NewPiece(sparse, IOV_Clone(iov), completion, chain, nullptr, 0, true, block));
      return RUVEDOD_ASYNC;
   }
   const uint8_t *bitmap = GCache_Lookup(Cache(sparse), block);
   const uint64_t first = iov->startSector % spb;
   if (BitSet(bitmap, first) || iov->read != 0) {
      /* Reads of clear sectors come here only through a caller that skipped RWv. */
      DiskLinkIOChild *child = DiskLinkIOCompletionNew(completion, iov->numBytes);
      if (BitSet(bitmap, first)) {
         ClumpRWv(sparse, iov, block, DataDone, child);
      } else {
         IOV_ZeroFill(iov);
         DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
         DiskLinkIOCompletionFreeChild(child);
      }
      return RUVEDOD_ASYNC;
   }
   VpcBitmapWrite *write = static_cast<VpcBitmapWrite *>(Mem_CallocOrPanic(1, sizeof *write));
   *write = {sparse, block, first, iov->numSectors, iov->numBytes, completion, nullptr};
   // Keeps the bitmap in the cache until its new bits are settled; ClearBitsDataWritten gives the
   // reference back on failure, BitmapWritten otherwise.
   GCache_Ref(Cache(sparse), block);
   ClumpRWv(sparse, iov, block, ClearBitsDataWritten, write);
   return RUVEDOD_ASYNC;
}

RuveDodError VpcSparseExtentDoRWv(Extent *extent, DiskChain *chain, IOVector *iov,
                                  RuveDodIOCompletion *completion, uint32_t)
{
   VpcSparseExtent *sparse = Of(extent);
   const uint32_t spb = sparse->bs.sectorsPerBlock;
   // Splitting eats up the vector, so a clone is cut and the caller's is left as it was.
   IOVector *rest = IOV_Clone(iov);
   while (rest->numSectors > 0) {
      const uint64_t inBlock = spb - rest->startSector % spb;
      uint64_t n = std::min(inBlock, rest->numSectors);
      const uint64_t block = rest->startSector / spb;
      // The bitmap may be looked at only for a block that is in the table, allocated, loaded and
      // not growing. In the other cases the piece runs to the block's end, and DoPiece parks,
      // grows or refuses it.
      if (block < sparse->bs.entries && Bat(sparse, static_cast<uint32_t>(block)) != kUnallocated &&
          Loaded(sparse, static_cast<uint32_t>(block)) &&
          BusyRange(sparse, rest->startSector, n) == nullptr) {
         /* Cut where the bits change. */
         const uint8_t *bitmap = GCache_Lookup(Cache(sparse), static_cast<uint32_t>(block));
         // DoPiece chooses its way by the bit of the piece's first sector, so a write over set and
         // clear sectors is divided: 8 sectors over a bitmap byte of 0xE0 become 3 that go
         // straight to the block and 5 that also need the bitmap written.
         n = RunOfEqualBits(bitmap, rest->startSector % spb, n);
      }
      IOVector *piece = IOV_SplitFront(rest, n, 512);
      DoPiece(sparse, chain, piece, completion);
      IOV_Free(piece);
   }
   IOV_Free(rest);
   return RUVEDOD_ASYNC;
}

/* --- open and close ----------------------------------------------------------------------- */

void Release(VpcSparseExtent *sparse)
{
   // Also serves a record that was only partly opened: no handle and no bitmap cache are skipped,
   // and free accepts a null table.
   if (sparse->vpc.handle != 0) {
      ObjLib_Close(&sparse->vpc.handle);
   }
   if (sparse->bs.bitmaps != nullptr) {
      GTCache_Exit(sparse->bs.bitmaps);
   }
   free(sparse->bs.bat);
   Mem_Free(sparse->vpc.fileName);
   Mem_Free(sparse->vpc.descBasePath);
   Mem_Free(sparse);
}

/* The structural checks of what the headers and the BAT say; *message names the field. */
bool LayoutIsSound(VpcSparseExtent *sparse, uint64_t fileSize, const char **message)
{
   const VhdDynamicHeader &h = sparse->dynamic;
   const uint64_t spb = h.blockSize / 512;
   // Worked out in 64 bits, since four times a 32-bit entry count need not fit in 32 bits.
   const uint64_t batBytes = uint64_t{h.maxTableEntries} * 4;
   if (uint64_t{h.maxTableEntries} * spb < sparse->capacity) {
      *message = "Max Table Entries does not cover Current Size.";
      return false;
   }
   // The order matters: the subtraction is reached only when tableOffset is at most fileSize, so
   // it cannot wrap around.
   if (h.tableOffset < 1536 || h.tableOffset > fileSize || batBytes > fileSize - h.tableOffset) {
      *message = "Table Offset and Max Table Entries put the BAT outside the file.";
      return false;
   }
   // Open calls this twice. The first call, without a table, checks the headers alone, which
   // limits the table to what the file can hold before memory is taken for it; the second call
   // goes through the entries.
   if (sparse->bs.bat == nullptr) {
      return true;
   }
   const uint64_t blockBytes = sparse->bs.bitmapBytes + uint64_t{h.blockSize};
   for (uint32_t block = 0; block < h.maxTableEntries; block++) {
      const uint32_t sector = Bat(sparse, block);
      if (sector == kUnallocated) {
         continue;
      }
      const uint64_t start = uint64_t{sector} * 512;
      const uint64_t end = start + blockBytes;
      const bool overHeaders = start < 1536;
      // The block from start to end must not meet the table from tableOffset to tableOffset +
      // batBytes. Ranges that only touch are accepted, so a block may begin right behind the
      // table.
      const bool overBat = start < h.tableOffset + batBytes && h.tableOffset < end;
      if (overHeaders || overBat || end > sparse->footerOffset) {
         Log("%s \"%s\" : BAT entry %u (sector %u) overlaps the headers, the BAT or the "
             "trailing footer.\n",
             kPrefix, sparse->vpc.fileName, block, sector);
         *message = "A BAT entry names a block outside the data area.";
         return false;
      }
   }
   return true;
}

RuveDodError VpcSparseExtentOpen(ExtentOpenParams *params, const char *line,
                                 const char *descBasePath, uint32_t extraSize, CryptoKeyedData *,
                                 Extent **out)
{
   *out = nullptr;
   RuveDodError result = RUVEDOD_SUCCESS;
   VpcSparseExtent *sparse = reinterpret_cast<VpcSparseExtent *>(VpcExtentNew(
      params, line, descBasePath, extraSize, sizeof(VpcSparseExtent), &VpcSparseExtentInterface, kPrefix, &result));
   if (sparse == nullptr) {
      return result;
   }
   const char *message = nullptr;
   const char *fileName = sparse->vpc.fileName;
   // Reading is always asked for and NoIO is cleared below, because the headers are read even when
   // the caller opens with RUVEDOD_OPEN_NOIO.
   uint32_t objFlags = RuveDodOpenFlagsToObjLibFlags(params->openFlags) | kObjOpenRead;
   if (params->access == EXTENT_ACCESS_RDONLY) {
      objFlags &= ~kObjOpenWrite;
   }
   objFlags &= ~kObjOpenNoIO;
   result = FlatCommonOpenObject(&sparse->vpc.handle, fileName, objFlags, params->openFlags,
                                 kPrefix, &message);
   uint64_t size = 0;
   if (result == RUVEDOD_SUCCESS) {
      bool valid = false;
      if (ReadHeaders(sparse->vpc.handle, &sparse->footer, &sparse->dynamic, sparse->rawFooter,
                      &valid) != RUVEDOD_SUCCESS ||
          !valid) {
         message = "Failed to load header.";
         result = RUVEDOD_INVALIDDISK;
      } else if (ObjLib_GetSize(sparse->vpc.handle, &size) != OBJLIB_SUCCESS) {
         message = "Failed to determine file size.";
         result = RUVEDOD_INVALIDDISK;
      }
   }
   if (result == RUVEDOD_SUCCESS) {
      // Works for a file with its full last sector and for one that is a byte short: sizes 5120
      // and 5119 both give 10 - 1 = 9. The offset below agrees, being 4608 = 9 * 512 in both
      // cases.
      sparse->nextFreeSector = (size + 1) / 512 - 1;
      sparse->footerOffset = size % 512 != 0 ? size - 511 : size - 512;
      sparse->capacity = sparse->footer.currentSize / 512;
      sparse->bs.sectorsPerBlock = sparse->dynamic.blockSize / 512;
      // One 512-byte sector holds 4096 bits, enough for a 2 MB block. The 512 KB size is rounded
      // up to one sector as well and uses the first 128 bytes of it.
      sparse->bs.bitmapBytes = ((sparse->dynamic.blockSize + 0x1FFFFF) >> 21) * 512;
      sparse->bs.entries = sparse->dynamic.maxTableEntries;
      sparse->bs.batOffset = sparse->dynamic.tableOffset;
      if (!LayoutIsSound(sparse, size, &message)) {
         result = RUVEDOD_INVALIDDISK;
      }
   }
   // Without I/O the table and the bitmap cache stay null, and the information calls work from the
   // headers.
   if (result == RUVEDOD_SUCCESS && (params->openFlags & RUVEDOD_OPEN_NOIO) == 0) {
      const uint64_t batBytes = uint64_t{sparse->bs.entries} * 4;
      sparse->bs.bat = static_cast<uint32_t *>(AlignedZeroed(batBytes));
      if (VpcSyncRead(sparse->vpc.handle, batBytes, 0, sparse->bs.bat, sparse->bs.batOffset) !=
             RUVEDOD_SUCCESS ||
          !LayoutIsSound(sparse, size, &message)) {
         // LayoutIsSound has set its own message when it was the one to refuse; a null message
         // means that the read failed.
         if (message == nullptr) {
            message = "Reading VpcSparseCacheClumpTable Failed.";
         }
         result = RUVEDOD_INVALIDDISK;
      } else {
         /* Bitmap memory is bounded by gtCacheSizeKB as grain tables are. */
         sparse->bs.bitmaps = GTCache_Init(sparse->bs.entries, sparse->bs.bitmapBytes);
      }
   }
   if (result == RUVEDOD_SUCCESS) {
      // A descriptor line without a size takes the disk's own capacity. A smaller size is accepted
      // as given, a larger one refused.
      if (sparse->vpc.head.params.numSectors == 0) {
         sparse->vpc.head.params.numSectors = sparse->capacity;
      } else if (sparse->vpc.head.params.numSectors > sparse->capacity) {
         message = "Size of extent in descriptor file larger than real size";
         result = RUVEDOD_INVALIDDISK;
      }
   }
   if (result != RUVEDOD_SUCCESS) {
      // fileName points into the record, so the failure must be logged before Release frees it.
      Log("%s \"%s\" : failed to %s (%d): %s\n", kPrefix, fileName, "open", result, message);
      Release(sparse);
      return result;
   }
   *out = &sparse->vpc.head;
   return RUVEDOD_SUCCESS;
}

RuveDodError VpcSparseExtentClose(Extent *extent)
{
   VpcSparseExtent *sparse = Of(extent);
   // The record is released whatever the close reports; its result is only passed on, and the
   // extent must not be used again either way.
   RuveDodError result = VpcCloseHandle(&sparse->vpc, kPrefix, "VpcSparseExtentClose");
   Release(sparse);
   return result;
}

/* --- information ------------------------------------------------------------------------- */

RuveDodError VpcSparseExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   VpcSparseExtent *sparse = Of(extent);
   // With either accepted block size (4096 or 1024 sectors) the grain size reported is 128.
   return VpcNewExtentInfo(&sparse->vpc, sparse->capacity, EXTENT_TYPE_VPCSPARSE,
                           std::min<uint32_t>(sparse->bs.sectorsPerBlock, 128), out);
}

/* UTF-16 text of a locator or of the Parent Unicode Name as UTF-8; NULL when invalid. */
char *Utf16ToUtf8(const uint8_t *bytes, size_t length, const char *code)
{
   char *text = nullptr;
   size_t textLength = 0;
   if (!CodeSet_GenericToGeneric(code, bytes, length, "UTF-8", CODESET_POLICY_STOP, &text,
                                 &textLength)) {
      return nullptr;
   }
   return text;
}

/* The data of a locator as UTF-8; NULL when it cannot be read or is not valid. */
char *ReadLocator(VpcSparseExtent *sparse, const VhdParentLocator &locator)
{
   const uint32_t length = locator.platformDataLength;
   uint64_t size = 0;
   // At most 260 bytes fit the buffer below, and UTF-16 needs an even count. The offset is
   // compared with the file size before the subtraction, so a huge offset cannot wrap around.
   if (length == 0 || length >= 261 || length % 2 != 0 ||
       ObjLib_GetSize(sparse->vpc.handle, &size) != OBJLIB_SUCCESS ||
       locator.platformDataOffset > size || length > size - locator.platformDataOffset) {
      Log("%s \"%s\" : parent locator of %u bytes at %I64u refused.\n", kPrefix,
          sparse->vpc.fileName, length, locator.platformDataOffset);
      return nullptr;
   }
   uint8_t data[260];
   if (VpcSyncRead(sparse->vpc.handle, length, 0, data, locator.platformDataOffset) !=
       RUVEDOD_SUCCESS) {
      return nullptr;
   }
   // Locator data are little-endian, unlike the Parent Unicode Name in the header, which
   // ParentPath converts as big-endian.
   return Utf16ToUtf8(data, length, "UTF-16LE");
}

/* The parent's path, NULL when the child names none. */
char *ParentPath(VpcSparseExtent *sparse)
{
   size_t nameLength = 0;
   const uint8_t *name = sparse->dynamic.parentUnicodeName;
   // Steps by 16-bit units up to a zero unit or the end of the field, so the name needs no
   // terminator: the bytes 00 41 00 00 give a length of 2.
   while (nameLength + 1 < sizeof sparse->dynamic.parentUnicodeName &&
          (name[nameLength] != 0 || name[nameLength + 1] != 0)) {
      nameLength += 2;
   }
   char *unicodeName = nameLength != 0 ? Utf16ToUtf8(name, nameLength, "UTF-16BE") : nullptr;
   // Without a usable name in the header the child counts as naming no parent, and the locators
   // are not looked at.
   if (unicodeName == nullptr || unicodeName[0] == '\0') {
      Mem_Free(unicodeName);
      return nullptr;
   }
   char *absolute = nullptr;
   // The order of preference is a relative path that can be joined to the child's directory, which
   // returns at once, then the last absolute path read, then the name from the header. The text
   // returned belongs to the caller.
   for (const VhdParentLocator &locator : sparse->dynamic.locators) {
      if (locator.platformCode == kCodeW2ku) {
         char *path = ReadLocator(sparse, locator);
         if (path == nullptr) {
            // An unreadable absolute locator ends the search, leaving an earlier absolute path or
            // the header's name; an unreadable relative one is merely passed over.
            break;
         }
         Mem_Free(absolute);
         absolute = path;
      } else if (locator.platformCode == kCodeW2ru) {
         char *relative = ReadLocator(sparse, locator);
         if (relative == nullptr) {
            continue;
         }
         char *joined = VpcJoinLocatorPath(sparse->vpc.fileName, relative);
         Mem_Free(relative);
         if (joined != nullptr) {
            Mem_Free(absolute);
            Mem_Free(unicodeName);
            return joined;
         }
      }
   }
   if (absolute != nullptr) {
      Mem_Free(unicodeName);
      return absolute;
   }
   return unicodeName;
}

RuveDodError VpcSparseExtentGetLegacyInfo(Extent *extent, LegacyDiskInfo *info)
{
   VpcSparseExtent *sparse = Of(extent);
   VpcFillLegacyInfo(info, sparse->capacity, 14);
   // A differencing disk whose parent path cannot be found is still answered with success, as a
   // record without a parent. Otherwise the path passes to info and is not freed here.
   if (Differencing(sparse)) {
      char *parent = ParentPath(sparse);
      if (parent != nullptr) {
         info->hasParent = 1;
         info->parent.parentCID = 0;
         info->parent.parentFileName = parent;
      }
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError VpcSparseExtentSetPerformanceHint(Extent *extent, uint32_t hint)
{
   VpcSparseExtent *sparse = Of(extent);
   // Hint 3 turns the forced synchronous mode on and hint 2 turns it off. Other hints, or a record
   // without a handle, are ignored with success.
   if (sparse->vpc.handle != 0 && (hint == 2 || hint == 3)) {
      ObjLib_ForceSyncMode(sparse->vpc.handle, hint == 3 ? 1 : 0);
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError VpcSparseExtentGetAllocatedSectorChunks(Extent *extent, uint64_t chunkSectors,
                                                     uint64_t firstSector, uint64_t numSectors,
                                                     uint32_t, void *, BitVector *chunks)
{
   VpcSparseExtent *sparse = Of(extent);
   // The table is null after an open without I/O, so the question cannot be answered then.
   if (chunkSectors == 0 || chunks == nullptr || sparse->bs.bat == nullptr) {
      return RUVEDOD_INVAL;
   }
   const uint64_t spb = sparse->bs.sectorsPerBlock;
   const uint64_t end = firstSector + numSectors;
   // One scratch buffer serves every block whose bitmap is not in the cache. A failed read leaves
   // the loop rather than the function, so the buffer is still freed; chunks marked before it stay
   // marked.
   uint8_t *own = static_cast<uint8_t *>(AlignedZeroed(sparse->bs.bitmapBytes));
   RuveDodError result = RUVEDOD_SUCCESS;
   // The block that holds end is visited even when end falls on its first sector. The sector test
   // below keeps it from marking anything in that case.
   for (uint64_t block = firstSector / spb; block <= end / spb && block < sparse->bs.entries;
        block++) {
      const uint32_t b = static_cast<uint32_t>(block);
      if (Bat(sparse, b) == kUnallocated) {
         continue;
      }
      const uint8_t *bitmap = nullptr;
      if (Loaded(sparse, b)) {
         bitmap = GCache_Lookup(Cache(sparse), b);
      } else {
         /* Read on the side: a load in flight keeps its own entry. */
         result = VpcSyncRead(sparse->vpc.handle, sparse->bs.bitmapBytes, 0, own,
                              uint64_t{Bat(sparse, b)} * 512);
         if (result != RUVEDOD_SUCCESS) {
            break;
         }
         bitmap = own;
      }
      const uint64_t blockStart = block * spb;
      for (uint64_t chunk = 0; chunk < spb; chunk += chunkSectors) {
         bool any = false;
         // Stops at the first allocated sector within the requested range, as one is enough to
         // mark the chunk; the minimum keeps the scan inside this block's bitmap.
         for (uint64_t s = chunk; s < std::min(chunk + chunkSectors, spb) && !any; s++) {
            const uint64_t sector = blockStart + s;
            any = sector >= firstSector && sector < end && BitSet(bitmap, s);
         }
         if (any) {
            const uint64_t bit = (sparse->vpc.head.params.startSector + blockStart + chunk) /
                                    chunkSectors -
                                 firstSector / chunkSectors;
            // Drops what falls outside the caller's vector. The subtraction is unsigned, so a
            // result below zero becomes a huge number and is dropped here too.
            if (bit < chunks->numBits) {
               BitVector_SetRange(chunks, bit, 1);
            }
         }
      }
   }
   free(own);
   return result;
}

RuveDodError VpcSparseExtentGetSizeInfo(Extent *extent, ExtentSizeInfo *sizeInfo)
{
   return VpcGetSizeInfo(&Of(extent)->vpc, kPrefix, sizeInfo);
}

RuveDodError VpcSparseExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   return VpcGetSpaceUsed(&Of(extent)->vpc, kPrefix, out);
}

constexpr ExtentInterface Table()
{
   // Starts from the common defaults, so operations not assigned below keep the default entry;
   // CloneFileCopy is cleared explicitly.
   ExtentInterface t = ExtentTableWithDefaults("vpcSparse");
   t.Open = VpcSparseExtentOpen;
   t.Close = VpcSparseExtentClose;
   t.RWv = VpcSparseExtentRWv;
   t.DoRWv = VpcSparseExtentDoRWv;
   t.GetInfo = VpcSparseExtentGetInfo;
   t.SetInfo = VpcSparseExtentSetInfo;
   t.GetLegacyInfo = VpcSparseExtentGetLegacyInfo;
   t.WaitForIO = VpcSparseExtentWaitForIO;
   t.SetPerformanceHint = VpcSparseExtentSetPerformanceHint;
   t.GetAllocatedSectorChunks = VpcSparseExtentGetAllocatedSectorChunks;
   t.GetSizeInfo = VpcSparseExtentGetSizeInfo;
   t.GetSpaceUsed = VpcSparseExtentGetSpaceUsed;
   t.CloneFileCopy = nullptr;
   return t;
}

} // namespace

const ExtentInterface VpcSparseExtentInterface = Table();

extern "C" bool VpcSparseExtentIsVpcSparse(uint32_t handle)
{
   VhdFooter footer;
   VhdDynamicHeader dynamic;
   bool valid = false;
   // A failed read and a file of another kind get the same answer. The footer and header read here
   // are used for the check only.
   if (ReadHeaders(handle, &footer, &dynamic, nullptr, &valid) != RUVEDOD_SUCCESS || !valid) {
      return false;
   }
   VhdFooter trailing;
   // The copy at the front is not enough: the end of the file must also carry a footer with the
   // cookie and a dynamic or differencing type, as growth relies on it lying there. The message is
   // logged only for files whose front did look like a VHD.
   if (VpcReadTrailingFooter(handle, &trailing, nullptr) != RUVEDOD_SUCCESS ||
       (trailing.diskType != VHD_DISK_DYNAMIC && trailing.diskType != VHD_DISK_DIFFERENCING) ||
       !VpcCookieIs(trailing.cookie, "conectix")) {
      Log("%s ERROR The VHD specified is a split file. Not supported\n", kPrefix);
      return false;
   }
   return true;
}
