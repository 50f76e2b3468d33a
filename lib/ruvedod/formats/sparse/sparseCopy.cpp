/*
 * The copy of defragment and of the copy shrink of hosted sparse extents: a new extent file is
 * built beside the old one (or in a directory the caller names when the volume is short of
 * space), the grains are copied through the ordinary grain I/O in virtual-disk order, and the
 * new file then takes the old one's name while the extent stays open.
 *
 * The source's RWv runs over the whole capacity with a vector that carries no buffer and the
 * copy's redirect, so every run comes back here with its grain state; data runs are read
 * through the source's DoRWv and written through the destination's RWv, whose runs come back
 * here too and are written through its DoRWv. All of it may complete inside the calls that
 * queue it. The destination's object is synchronous, and every call into the destination is
 * made with a guard byte on its completion, released once the call returned: so the end of
 * the copy, which closes the destination, never runs while destination code is on the stack.
 *
 * The new file replaces the old one by one rename over it, made only after the copy is synced
 * and closed, and followed by a sync of the directory: at every moment the path names a whole
 * extent, the old one or the new one. A failed rename deletes the new file and opens the old
 * one into the record again.
 */
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "file/file.h"
#include "misc/container/iovector.h"
#include "misc/text/err.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "public/memaligned.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/interface/linkInterface.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodProgress.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
constexpr const char *kDefaultTempSuffix = ".tmp";

/* ---- The copy counter ----------------------------------------------------------------- */

/*
 * While a copy runs, every run it gets from the source is one grain, so that each source read
 * matches one destination grain. The setting in force before the first copy comes back when
 * the last one ends.
 */
std::mutex gCopyLock;
uint32_t gCopies = 0;
uint32_t gSavedMaxCoalescedGrains = 0;

void RaiseCopyCounter()
{
   std::lock_guard<std::mutex> guard(gCopyLock);
   std::atomic_ref<uint32_t> setting(RuveDodLibSettings.maxCoalescedGrains);
   if (gCopies++ == 0) {
      gSavedMaxCoalescedGrains = setting.load(std::memory_order_relaxed);
      setting.store(1, std::memory_order_relaxed);
   }
}

void LowerCopyCounter()
{
   std::lock_guard<std::mutex> guard(gCopyLock);
   if (--gCopies == 0) {
      std::atomic_ref<uint32_t>(RuveDodLibSettings.maxCoalescedGrains)
         .store(gSavedMaxCoalescedGrains, std::memory_order_relaxed);
   }
}

/* ---- The copy redirect record --------------------------------------------------------- */

/* One copy; the hook is what both RWv calls carry, its context the record itself. */
struct SparseCopyRedirect {
   ChainIOHook hook;
   uint32_t mode;                    /* SPARSE_COPY_DEFRAGMENT or SPARSE_COPY_SHRINK */
   RuveDodProgressRecord *progress;  /* or NULL */
   SparseExtent *source;
   SparseExtent *dest;
   RuveDodIOCompletion *request;     /* the caller's, given the capacity in bytes at the end */
   RuveDodIOCompletion copied;       /* every byte of the source; ends the copy */
   uint64_t capacity;                /* sectors */
   std::string tempName;
};

SparseCopyRedirect *RedirectOf(ChainIOHook *hook)
{
   return static_cast<SparseCopyRedirect *>(hook->context);
}

bool Cancelled(const SparseCopyRedirect *copy)
{
   return copy->progress != nullptr && copy->progress->cancel != 0;
}

/* A write vector of `sectors` at `start` made of pieces of the shared zero buffer. */
IOVector *SharedZeros(uint64_t start, uint64_t sectors)
{
   const uint64_t bytes = sectors * kSector;
   const uint64_t pieces = (bytes + RUVEDOD_ZERO_BUFFER_SIZE - 1) / RUVEDOD_ZERO_BUFFER_SIZE;
   IOVector *v = IOV_Alloc(static_cast<uint32_t>(pieces));
   v->startSector = start;
   v->numSectors = sectors;
   v->numBytes = bytes;
   v->read = 0;
   uint64_t left = bytes;
   for (uint64_t j = 0; j < pieces; j++) {
      const uint64_t n = std::min<uint64_t>(left, RUVEDOD_ZERO_BUFFER_SIZE);
      v->entries[j] = {const_cast<uint8_t *>(RuveDodZeroBuffer), n};
      left -= n;
   }
   return v;
}

bool IsSharedZeros(const IOVector *v)
{
   for (uint32_t j = 0; j < v->numEntries; j++) {
      const uint8_t *p = static_cast<const uint8_t *>(v->entries[j].iov_base);
      if (p < RuveDodZeroBuffer ||
          p + v->entries[j].iov_len > RuveDodZeroBuffer + RUVEDOD_ZERO_BUFFER_SIZE) {
         return false;
      }
   }
   return true;
}

/*
 * A call into the destination with a guard byte: `done` runs once the call returned and its
 * I/O reported, never inside the call.
 */
struct Guarded {
   RuveDodIOCompletion completion;
   SparseCopyRedirect *copy;
   RuveDodIOCompletion *run;         /* reported with the bytes when done */
   uint64_t bytes;
   IOVector *iov;                    /* owned when set */
   uint8_t *buffer;                  /* owned when set */
   bool progressWithResult;          /* a destination write: progress and cancellation */
};

void GuardedDone(void *clientData, RuveDodError error)
{
   Guarded *g = static_cast<Guarded *>(clientData);
   if (g->progressWithResult && RuveDod_IsSuccess(error)) {
      RuveDodProgressRecordUpdate(g->copy->progress, g->bytes);
      if (Cancelled(g->copy)) {
         error = RUVEDOD_CANCELLED;
      }
   }
   RuveDodIOCompletion *run = g->run;
   const uint64_t bytes = g->bytes;
   IOV_Free(g->iov);
   Aligned_Free(g->buffer);
   Mem_Free(g);
   DiskLinkIOCompletionDone(run, bytes, error);
}

Guarded *NewGuarded(SparseCopyRedirect *copy, RuveDodIOCompletion *run, uint64_t bytes)
{
   Guarded *g = static_cast<Guarded *>(Mem_CallocOrPanic(1, sizeof *g));
   g->completion = {bytes + 1, RUVEDOD_SUCCESS, GuardedDone, g, 0, 0, 0};
   g->copy = copy;
   g->run = run;
   g->bytes = bytes;
   return g;
}

/* Settles the call's answer and releases the guard byte. */
void ReleaseGuard(Guarded *g, uint64_t bytes, RuveDodError answer)
{
   RuveDodIOCompletion *completion = &g->completion;
   if (answer != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, bytes, answer);
   }
   DiskLinkIOCompletionDone(completion, 1, RUVEDOD_SUCCESS);
}

/* A write run of the source through the destination's RWv, which takes the vector. */
void WriteThroughDest(SparseCopyRedirect *copy, Guarded *g, IOVector *write)
{
   const uint64_t bytes = write->numBytes;
   const RuveDodError answer =
      SparseExtentRWv(&copy->dest->head, nullptr, SparseInternalCopyChain(), write,
                      &g->completion, &copy->hook, 0);
   ReleaseGuard(g, bytes, answer);
}

/* ---- Runs of the source --------------------------------------------------------------- */

struct SourceRead {
   RuveDodIOCompletion completion;
   SparseCopyRedirect *copy;
   RuveDodIOCompletion *run;
   IOVector *iov;                    /* over buffer */
   uint8_t *buffer;
};

void SourceReadDone(void *clientData, RuveDodError error)
{
   SourceRead *r = static_cast<SourceRead *>(clientData);
   SparseCopyRedirect *copy = r->copy;
   const uint64_t bytes = r->iov->numBytes;
   if (!RuveDod_IsSuccess(error) || Cancelled(copy)) {
      DiskLinkIOCompletionDone(r->run, bytes, RuveDod_IsSuccess(error) ? RUVEDOD_CANCELLED : error);
      IOV_Free(r->iov);
      Aligned_Free(r->buffer);
      Mem_Free(r);
      return;
   }
   /* The data read become the write; the buffer lives until that write is done. */
   Guarded *g = NewGuarded(copy, r->run, bytes);
   g->buffer = r->buffer;
   IOVector *write = IOV_Clone(r->iov);
   write->read = 0;
   IOV_Free(r->iov);
   Mem_Free(r);
   WriteThroughDest(copy, g, write);
}

RuveDodError CopySourceRun(SparseCopyRedirect *copy, IOVector *iov,
                           RuveDodIOCompletion *run, uint32_t mode)
{
   const uint64_t bytes = iov->numBytes;
   if (mode == LINK_RUN_FROM_PARENT || Cancelled(copy)) {
      IOV_Free(iov);
      DiskLinkIOCompletionDone(run, bytes, Cancelled(copy) ? RUVEDOD_CANCELLED : RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   if (mode == LINK_RUN_ZEROS) {
      IOVector *zeros = SharedZeros(iov->startSector, iov->numSectors);
      IOV_Free(iov);
      WriteThroughDest(copy, NewGuarded(copy, run, bytes), zeros);
      return RUVEDOD_ASYNC;
   }
   SourceRead *r = static_cast<SourceRead *>(Mem_CallocOrPanic(1, sizeof *r));
   r->copy = copy;
   r->run = run;
   r->buffer = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, bytes));
   r->iov = IOV_Alloc(1);
   r->iov->startSector = iov->startSector;
   r->iov->numSectors = iov->numSectors;
   r->iov->numBytes = bytes;
   r->iov->read = 1;
   r->iov->entries[0] = {r->buffer, bytes};
   r->completion = {bytes, RUVEDOD_SUCCESS, SourceReadDone, r, 0, 0, 0};
   IOV_Free(iov);
   /* DoRWv leaves the vector to its caller: SourceReadDone frees it. */
   RuveDodIOCompletion *completion = &r->completion;
   const RuveDodError answer = SparseExtentDoRWv(&copy->source->head, SparseInternalCopyChain(),
                                                 r->iov, completion, 0);
   if (answer != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, bytes, answer);
   }
   return RUVEDOD_ASYNC;
}

/* ---- Runs of the destination ---------------------------------------------------------- */

RuveDodError CopyDestRun(SparseCopyRedirect *copy, IOVector *iov, RuveDodIOCompletion *run)
{
   SparseExtent *dest = copy->dest;
   const uint64_t bytes = iov->numBytes;
   Guarded *g = NewGuarded(copy, run, bytes);
   g->progressWithResult = true;
   const bool zeros = IsSharedZeros(iov) || IOV_IsAllZero(iov);
   if (copy->mode == SPARSE_COPY_SHRINK && zeros) {
      const bool magic = (dest->header->flags & SPARSEFLAG_MAGIC_GTE) != 0;
      if (!magic) {
         IOV_Free(iov);
         ReleaseGuard(g, bytes, RUVEDOD_SUCCESS);
         return RUVEDOD_ASYNC;
      }
      /* Shared zeros are what the grain I/O records as zero grains (GTE 1). */
      g->iov = SharedZeros(iov->startSector, iov->numSectors);
      IOV_Free(iov);
   } else {
      g->iov = iov;
   }
   const RuveDodError answer =
      SparseExtentDoRWv(&dest->head, SparseInternalCopyChain(), g->iov, &g->completion, 0);
   ReleaseGuard(g, bytes, answer);
   return RUVEDOD_ASYNC;
}

RuveDodError CopyRun(DiskChain *, DiskLink *, Extent *, IOVector *iov,
                     RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook, uint32_t)
{
   SparseCopyRedirect *copy = RedirectOf(hook);
   if (iov->read) {
      return CopySourceRun(copy, iov, completion, mode);
   }
   return CopyDestRun(copy, iov, completion);
}

/* ---- Setting up ----------------------------------------------------------------------- */

std::string BaseName(const std::string &path)
{
   const size_t slash = path.find_last_of('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string &path)
{
   const size_t slash = path.find_last_of('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

bool HasRoom(const std::string &file, uint64_t needed)
{
   const int64_t free = File_GetFreeBytes(DirectoryOf(file).c_str());
   return free >= 0 && static_cast<uint64_t>(free) >= needed;
}

/* Where the new file goes: beside the source, or in tmpDir when only that has room. */
RuveDodError ChooseTempName(SparseExtent *source, const char *tmpDir, std::string *name)
{
   const char *suffix = RuveDodLibSettings.copyTempSuffix != nullptr
                           ? RuveDodLibSettings.copyTempSuffix
                           : kDefaultTempSuffix;
   *name = std::string(source->fileName) + suffix;
   uint64_t needed = 0;
   ObjLibError sized = ObjLib_GetSize(source->handle, &needed);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(sized);
   }
   if (HasRoom(*name, needed)) {
      return RUVEDOD_SUCCESS;
   }
   Log("RUVEDOD-SPARSE: Not enough space for '%s'\n", name->c_str());
   if (tmpDir == nullptr || tmpDir[0] == '\0') {
      return RUVEDOD_NOSPACE;
   }
   std::string dir = tmpDir;
   if (dir.back() != '/') {
      dir.push_back('/');
   }
   *name = dir + BaseName(source->fileName) + suffix;
   if (!HasRoom(*name, needed)) {
      Log("RUVEDOD-SPARSE: Not enough space.  You need %I64u bytes free.\n", needed);
      return RUVEDOD_NOSPACE;
   }
   return RUVEDOD_SUCCESS;
}

void UnlinkQuietly(const std::string &name, bool logLine, int line)
{
   if (logLine) {
      Log("RUVEDOD-SPARSE: line %d\n", line);
   }
   if (!ObjLib_Exists(name.c_str())) {
      return;
   }
   ObjLibError unlinked = ObjLib_Unlink(name.c_str(), 0, nullptr);
   if (unlinked != OBJLIB_SUCCESS) {
      Log("RUVEDOD-SPARSE: Failed to unlink '%s': %s\n", name.c_str(),
          ObjLib_ErrorMessage(unlinked));
   }
}

/* The legacy values of a new legacy extent, from the source's header. */
void LegacyMagicFrom(const LegacySparseHeader *h, RuveDodLegacyMagic *magic, char *driveType)
{
   *magic = {};
   memcpy(driveType, h->driveType, sizeof h->driveType);
   driveType[sizeof h->driveType] = '\0';
   magic->driveType = driveType;
   magic->isRoot = (h->flags & LEGACYFLAG_ROOT) != 0 ? 1 : 0;
   magic->diskNum = h->diskNum;
   magic->numDisks = h->numDisks != 0 ? h->numDisks : 1;
   magic->virtualHWVersion = h->virtualHWVersion;
   magic->toolsVersion = h->toolsVersion;
   magic->generation = h->generation;
   magic->singleCOWDiskSize = h->singleCOWDiskSize;
   if (!magic->isRoot) {
      magic->totalCapacity = std::max(h->numSectors, h->totalCapacity);
      magic->child.parentGeneration = h->u.child.parentGeneration;
      SparseUtil_CopyField(magic->child.parentFileName, sizeof magic->child.parentFileName,
                           h->u.child.parentFileName);
   } else if ((h->flags & LEGACYFLAG_BIG) == 0) {
      magic->root = {h->u.root.cylinders, h->u.root.heads, h->u.root.sectors};
      magic->totalCapacity = h->u.root.cylinders * h->u.root.heads * h->u.root.sectors;
   } else {
      magic->root = {h->totalCylinders, h->totalHeads, h->totalSectors};
      magic->totalCapacity = h->totalCapacity;
   }
}

ExtentOpenParams CopyOpenParams(const SparseExtent *source)
{
   ExtentOpenParams params = source->head.params;
   params.openFlags &= ~(SPARSE_OPEN_RDONLY | SPARSE_OPEN_NOIO);
   params.access = EXTENT_ACCESS_RW;
   return params;
}

/* Creates and opens the destination, with the source's embedded descriptor. */
RuveDodError MakeDestination(SparseCopyRedirect *copy)
{
   SparseExtent *source = copy->source;
   ExtentCreateParam param = {};
   param.backingFile = copy->tempName.data();
   param.hintFile = source->fileName;
   param.length = SparseExtentCapacity(source);
   param.create = 1;
   param.type = EXTENT_TYPE_SPARSE;
   param.grainSize = SparseExtentGrainSize(source);
   RuveDodLegacyMagic magic;
   char driveType[sizeof source->legacyHeader->driveType + 1];
   if (source->header != nullptr) {
      param.embeddedDescSize = source->header->descriptorSize;
      param.sparseLegacyType = RUVEDOD_SPARSE_NEW;
      param.compressAlgorithm = source->header->compressionAlgorithm;
   } else {
      LegacyMagicFrom(source->legacyHeader, &magic, driveType);
      param.sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
      param.legacyMagic = &magic;
   }
   UnlinkQuietly(copy->tempName, false, 0);
   RuveDodError result = SparseExtentCheckCreateParams(&param);
   if (result == RUVEDOD_SUCCESS) {
      result = SparseExtentCreate(&param, source->keyedData, source->head.params.startSector,
                                  nullptr, 0);
   }
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   ExtentOpenParams params = CopyOpenParams(source);
   const std::string line = "\"" + copy->tempName + "\"";
   Extent *opened = nullptr;
   result = SparseExtentOpen(&params, line.c_str(), "", 0, source->keyedData, &opened);
   if (result != RUVEDOD_SUCCESS) {
      UnlinkQuietly(copy->tempName, false, 0);
      return result;
   }
   copy->dest = SparseExtentOf(opened);
   ObjLib_ForceSyncMode(copy->dest->handle, 1);
   const SparseExtentHeader *h = source->header;
   if (h != nullptr && h->descriptorSize != 0) {
      const uint64_t bytes = h->descriptorSize * kSector;
      uint8_t *area = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, bytes));
      result = SparseExtentSyncIO(source, true, h->descriptorOffset * kSector, area, bytes);
      if (result == RUVEDOD_SUCCESS) {
         result = SparseExtentSyncIO(copy->dest, false,
                                     copy->dest->header->descriptorOffset * kSector, area, bytes);
      }
      Aligned_Free(area);
   }
   if (result != RUVEDOD_SUCCESS) {
      SparseExtentClose(&copy->dest->head);
      copy->dest = nullptr;
      UnlinkQuietly(copy->tempName, false, 0);
   }
   return result;
}

/*
 * A copy shrink's destination takes the source's flags, with zero grains (0x4) kept only for a
 * child. Redundancy and stream markers stay as the new file was made: its layout is an
 * ordinary one and its redundant tables follow the setting.
 */
void SetShrinkFlags(SparseExtent *source, SparseExtent *dest, bool hasParent)
{
   const uint32_t own = SPARSEFLAG_USE_REDUNDANT | SPARSEFLAG_EMBEDDED_LBA;
   uint32_t flags = source->header->flags;
   if (hasParent) {
      flags |= SPARSEFLAG_MAGIC_GTE;
   } else if ((flags & SPARSEFLAG_MAGIC_GTE) != 0) {
      Log("RUVEDOD-SPARSE: Removed MAGIC_GTE from older sparse base disk.\n");
      flags &= ~SPARSEFLAG_MAGIC_GTE;
   }
   flags = (flags & ~own) | (dest->header->flags & own);
   dest->header->flags = flags;
   dest->header->version = SparseUtil_VersionForFlags(flags);
   dest->headerDirty = 1;
}

void Finish(SparseCopyRedirect *copy, RuveDodError result)
{
   RuveDodIOCompletion *request = copy->request;
   const uint64_t bytes = copy->capacity * kSector;
   delete copy;
   DiskLinkIOCompletionDone(request, bytes, result);
}

} // namespace

extern "C" {

/* The end of the copy: the new file is put in place, or deleted. */
void SparseExtentDefragmentShrinkDone(void *clientData, RuveDodError error)
{
   SparseCopyRedirect *copy = static_cast<SparseCopyRedirect *>(clientData);
   SparseExtent *source = copy->source;
   SparseExtent *dest = copy->dest;
   RuveDodError result = error;
   if (source->handle == 0 || dest->handle == 0) {
      Log("RUVEDOD-SPARSE: Obj handle closed unexpectedly at %s\n",
          "SparseExtentDefragmentShrinkDone");
      result = RuveDod_MakeError(RUVEDOD_FILEIO, 1);
   } else {
      ObjLibError synced = ObjLib_Sync(dest->handle);
      if (RuveDod_IsSuccess(result) && synced != OBJLIB_SUCCESS) {
         result = RuveDod_MakeErrorFromObjLib(synced);
      }
   }
   const RuveDodError closed = SparseExtentClose(&dest->head);
   copy->dest = nullptr;
   if (RuveDod_IsSuccess(result)) {
      result = closed;
   }
   if (RuveDod_IsSuccess(result)) {
      result = SparseExtentReplaceFile(source, copy->tempName.c_str());
   } else {
      UnlinkQuietly(copy->tempName, true, __LINE__);
   }
   Finish(copy, result);
}

RuveDodError SparseExtentCopy(SparseExtent *source, RuveDodIOCompletion *completion,
                              RuveDodProgressRecord *progress, uint32_t copyMode,
                              bool hasParent, const char *tmpDir)
{
   SparseCopyRedirect *copy = new SparseCopyRedirect();
   copy->hook = {copy, CopyRun};
   copy->mode = copyMode;
   copy->progress = progress;
   copy->source = source;
   copy->request = completion;
   const bool usable = source->handle != 0 && source->grainMD != nullptr;
   copy->capacity = usable ? SparseExtentCapacity(source) : source->head.params.numSectors;
   RuveDodError result =
      usable ? ChooseTempName(source, tmpDir, &copy->tempName) : RUVEDOD_INVAL;
   if (result == RUVEDOD_SUCCESS) {
      result = MakeDestination(copy);
      if (result != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-SPARSE: failed to create extent from extent.\n");
      }
   }
   if (result != RUVEDOD_SUCCESS) {
      Finish(copy, result);
      return RUVEDOD_ASYNC;
   }
   if (copyMode == SPARSE_COPY_SHRINK && source->header != nullptr) {
      SetShrinkFlags(source, copy->dest, hasParent);
   }
   const uint64_t capacity = copy->capacity;
   /* A guard byte: the end runs after the source's RWv returned. */
   copy->copied = {capacity * kSector + 1, RUVEDOD_SUCCESS, SparseExtentDefragmentShrinkDone,
                   copy, 0, 0, 0};
   RuveDodIOCompletion *copied = &copy->copied;
   IOVector *all = IOV_Alloc(1);
   all->startSector = 0;
   all->numSectors = capacity;
   all->numBytes = capacity * kSector;
   all->read = 1;
   all->entries[0] = {IOV_NO_BUFFER_ADDRESS, 0};
   RaiseCopyCounter();
   const RuveDodError answer = SparseExtentRWv(&source->head, nullptr, SparseInternalCopyChain(),
                                               all, copied, &copy->hook, 0);
   LowerCopyCounter();
   if (answer != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(copied, capacity * kSector, answer);
   }
   DiskLinkIOCompletionDone(copied, 1, RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

} // extern "C"

/* ---- Putting the new file in place ---------------------------------------------------- */

namespace {

void SyncDirectoryOf(const char *path)
{
   const std::string dir = DirectoryOf(path);
   int fd = Platform_Open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
   if (fd == -1 || Platform_Fsync(fd) != 0) {
      Log("RUVEDOD-SPARSE: Failed to sync directory '%s': %s\n", dir.c_str(),
          Err_ErrorString(Platform_GetLastError()));
   }
   if (fd != -1) {
      Platform_Close(fd);
   }
}

/* Opens the file at the record's path and moves its state into the record. */
RuveDodError Reopen(SparseExtent *sparse)
{
   ExtentOpenParams params = sparse->head.params;
   const std::string line = std::string("\"") + sparse->fileName + "\"";
   Extent *opened = nullptr;
   RuveDodError result =
      SparseExtentOpen(&params, line.c_str(), "", 0, sparse->keyedData, &opened);
   /* The old state goes whatever happens: it describes a file that is no longer there. */
   SparseExtentFreeGrainMD(sparse);
   Aligned_Free(sparse->header);
   Aligned_Free(sparse->legacyHeader);
   sparse->header = nullptr;
   sparse->legacyHeader = nullptr;
   if (result != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-SPARSE: \"%s\" : failed to reopen the extent: %s (%d).\n", sparse->fileName,
          RuveDod_Err2String(result), static_cast<int>(result));
      return result;
   }
   SparseExtent *fresh = SparseExtentOf(opened);
   VERIFY(fresh->head.params.startSector == sparse->head.params.startSector);
   std::swap(sparse->handle, fresh->handle);
   std::swap(sparse->grainMD, fresh->grainMD);
   std::swap(sparse->header, fresh->header);
   std::swap(sparse->legacyHeader, fresh->legacyHeader);
   std::swap(sparse->keyedData, fresh->keyedData);
   sparse->endSector = fresh->endSector;
   sparse->compression = fresh->compression;
   sparse->legacyBig = fresh->legacyBig;
   sparse->eosMarkerDue = fresh->eosMarkerDue;
   sparse->headerDirty = fresh->headerDirty;
   sparse->gtPolicy = fresh->gtPolicy;
   sparse->fileSizeBytes = fresh->fileSizeBytes;
   SparseExtentRelease(fresh);
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" RuveDodError SparseExtentReplaceFile(SparseExtent *sparse, const char *newFile)
{
   RuveDodError result = RUVEDOD_SUCCESS;
   const uint32_t shown = sparse->handle;
   ObjLibError closed = ObjLib_Close(&sparse->handle);
   sparse->handle = 0;
   if (closed != OBJLIB_SUCCESS) {
      Log("RUVEDOD-SPARSE:%s: Failed to close objhandle %d: %s (%" PRIu64 ")\n",
          "SparseExtentDefragmentShrinkDone", shown, ObjLib_ErrorMessage(closed),
          static_cast<uint64_t>(closed));
      result = RuveDod_MakeError(RUVEDOD_OBJLIB, closed);
   }
   if (result == RUVEDOD_SUCCESS && File_Rename(newFile, sparse->fileName) != 0) {
      const uint32_t os = Platform_GetLastError();
      Log("RUVEDOD-SPARSE: Failed to rename from '%s' to '%s': %s (%d)\n", newFile,
          sparse->fileName, Err_ErrorString(os), static_cast<int>(os));
      /* A directory on another volume can hold the copy, but the copy cannot take the
       * old file's name from there: the old file stays. */
      result = os == ERROR_NOT_SAME_DEVICE ? RUVEDOD_X_FS
                                           : RuveDod_MakeErrorFromSystem(os != 0 ? os : 1117);
   }
   if (result == RUVEDOD_SUCCESS) {
      SyncDirectoryOf(sparse->fileName);
   } else {
      UnlinkQuietly(newFile, false, 0);
   }
   /* The file at the path, new or old, is what the record describes from here on. */
   const RuveDodError reopened = Reopen(sparse);
   return result != RUVEDOD_SUCCESS ? result : reopened;
}
