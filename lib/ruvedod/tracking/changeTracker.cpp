/*
 * The change tracker's life: creation, the open with its strict check, loading a file whose
 * header may hold anything, the header write, close, resume and unlink.
 *
 * Opening: a file that is missing, unclean (a crash left it in use), of another capacity or
 * damaged is NEEDREINIT; one with another magic is INVSIGNATURE. A writable tracker then
 * re-creates the file with a new change UUID and an all-zero body; a read-only one is kept,
 * marked unclean, and never writes a byte. No header field is used as a size, an offset or a
 * divisor before it is checked against the file's real length.
 */
#include "ruvedod/tracking/changeTracker.h"

#include <bit>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/codec/uuid.h"
#include "ruvedod/tracking/changeBitmap.h"
#include "ruvedod/tracking/changeTrackerInt.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodState.h"
#include "string/str.h"

// Creates, loads, rewrites and removes the file behind a change tracker, and builds the tracker in
// memory. ChangeTrackerOpen allocates a tracker and lets ChangeTrackerLoad fill it from the
// header; if a writable tracker finds the file invalid or in need of a new start,
// ChangeTrackerInitInternal makes a fresh one. A writable tracker gets an epoch with its own
// change bitmap, and its file counts as unclean while it is in use. The tracker's fields are the
// working copy, and ChangeTrackerWriteHeader copies them into the header bytes before writing.
static_assert(std::endian::native == std::endian::little,
              "the header is read and written in the processor's byte order");

namespace {

// The largest file, header included, that is written as major version 1; a bigger one gets version
// 2.
const uint64_t kVersion1MaxBytes = 0x1000200;
const uint32_t kAccessReadLocked = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED;
const uint32_t kAccessReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

// The header bytes live in the tracker as they were read, so fields that ChangeTrackerWriteHeader
// does not set go back to the file unchanged.
ChangeTrackingFileHeader *HeaderOf(ChangeTracker *tracker) {
   return reinterpret_cast<ChangeTrackingFileHeader *>(tracker->header);
}

// Four bytes for each block after the header. The 64-bit argument keeps the product from wrapping
// at 2^30 blocks.
uint64_t FileBytes(uint64_t numBlocks) {
   return CTK_HEADER_SIZE + 4 * numBlocks;
}

// Avoids a + b - 1, which could overflow with a capacity from a damaged header. 1000 by 128 gives
// 7 + 1 = 8, and 1024 by 128 gives 8. b must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
   return a / b + (a % b != 0 ? 1 : 0);
}

/* Fails the load: the message, the file closed, a leftover temporary removed. */
uint32_t LoadFailed(ChangeTracker *tracker, const char *path, uint32_t err) {
   Log(CTK_LOG_PREFIX "Could not open change tracking file \"%s\": %s.\n", path,
       ChangeTracker_ErrorText(err));
   FileIO_Close(&tracker->fd);
   return err;
}

/* A header that this code wrote passes; anything else is a damaged file. */
bool HeaderIsSound(const ChangeTrackingFileHeader *h, int64_t fileBytes) {
   // Comes first because the next check divides by the block size.
   if (h->blockSize < CTK_MIN_BLOCK_SIZE || h->numBlocks > CTK_MAX_BLOCKS) {
      return false;
   }
   if (h->numBlocks != CeilDiv(h->capacity, h->blockSize)) {
      return false;
   }
   // A longer file passes. A negative size is refused before the cast could turn it into a huge
   // one.
   return fileBytes >= 0 && static_cast<uint64_t>(fileBytes) >= FileBytes(h->numBlocks);
}

/* The name a new file is written under before it takes its place. */
char *TempName(const char *path) {
   return Str_AllocPrintfOrPanic(nullptr, "%s-tmp", path);
}

// Such a file is left when InitOnDisk is killed before its rename. Failing to remove it does not
// change the result of the load.
void RemoveLeftoverTemp(const char *path) {
   char *temp = TempName(path);
   if (File_Exists(temp)) {
      (void)File_RemoveIfPresent(temp);
   }
   Mem_Free(temp);
}

/*
 * Creates the file of a new tracker: made, opened, sized and its header written under the
 * temporary name, synced, then renamed over the file it replaces. A process killed at any
 * step leaves the old file or the whole new one (and perhaps a temporary that the next load
 * removes), so re-creating a damaged file can be killed and simply done again.
 */
uint32_t InitOnDisk(ChangeTracker *tracker, const char *permHint) {
   char *temp = TempName(tracker->path);
   // Names the failed step for the log, so each branch that sets err must set it too.
   const char *step = nullptr;
   uint32_t err = CTK_OK;
   if (!RuveDod_IsSuccess(RuveDodCreateObjectWithPermHint(temp, permHint))) {
      step = "create";
      err = CTK_NOTOPEN;
   } else if (FileIO_Open(&tracker->fd, temp, kAccessReadWrite, FILEIO_ACTION_OPEN) !=
              FILEIO_SUCCESS) {
      step = "open";
      // The file gets its full length here, and the added bytes read as zeros, which makes the
      // empty body.
      err = CTK_NOTOPEN;
   } else if (!FileIO_Truncate(&tracker->fd, FileBytes(tracker->numBlocks))) {
      step = "set size of";
      err = CTK_IO;
   } else if ((err = ChangeTrackerWriteHeader(tracker, false)) != CTK_OK) {
      step = "update header of";
   } else if (File_Rename(temp, tracker->path) != 0) {
      step = "rename";
      err = CTK_RENAME;
   }
   if (err != CTK_OK) {
      Log(CTK_LOG_PREFIX "%s: Failed to %s tracker file \"%s\".\n", "ChangeTrackerInitOnDisk",
          step, tracker->path);
      // Only the temporary is removed, so a file already at the tracker's path survives the
      // failure.
      FileIO_Close(&tracker->fd);
      (void)File_RemoveIfPresent(temp);
   }
   Mem_Free(temp);
   return err;
}

/* Opens a file and reads what should be its header into h: the open's result (fd is open only
 * on success), and the read's in *read. */
FileIOResult OpenWithHeader(const char *path, uint32_t access, FileIODescriptor *fd,
                            ChangeTrackingFileHeader *h, FileIOResult *read) {
   // Callers pass an uninitialised descriptor, so it is put in a known state before the open.
   FileIO_Invalidate(fd);
   const FileIOResult opened = FileIO_Open(fd, path, access, FILEIO_ACTION_OPEN);
   if (opened == FILEIO_SUCCESS) {
      *read = FileIO_Pread(fd, h, sizeof *h, 0);
   }
   return opened;
}

} // namespace

extern "C" {

// Puts the suffix before the extension: "/a/disk.tvdk" with "ctk" gives "/a/disk-ctk.tvdk". The
// dot is looked for only after the last slash, so "/a.b/disk" gives "/a.b/disk-ctk". The caller
// frees the result.
char *ChangeTrackerMakeFileName(const char *path, const char *suffix) {
   const char *slash = strrchr(path, '/');
   const char *base = slash != nullptr ? slash + 1 : path;
   const char *dot = strrchr(base, '.');
   const int baseLen = static_cast<int>(dot != nullptr ? dot - base : strlen(base));
   const bool hasDir = slash != nullptr;
   const int dirLen = hasDir ? static_cast<int>(slash - path) : 0;
   if (dot != nullptr) {
      return hasDir ? Str_AllocPrintfOrPanic(nullptr, "%.*s%c%.*s-%s.%s", dirLen, path, '/',
                                             baseLen, base, suffix, dot + 1)
                    : Str_AllocPrintfOrPanic(nullptr, "%.*s-%s.%s", baseLen, base, suffix,
                                             dot + 1);
   }
   return hasDir ? Str_AllocPrintfOrPanic(nullptr, "%.*s%c%.*s-%s", dirLen, path, '/', baseLen,
                                          base, suffix)
                 : Str_AllocPrintfOrPanic(nullptr, "%.*s-%s", baseLen, base, suffix);
}

char *ChangeTracker_FileName(const char *diskPath) {
   return diskPath != nullptr ? ChangeTrackerMakeFileName(diskPath, "ctk") : nullptr;
}

// Compares groups of eight blocks with the bound of the class. At block size 128 a group is 1024
// sectors, so a capacity of 268435456 gives 262144 and just fits the smaller bound; 1024 sectors
// more do not. blockSize must not be zero.
bool ChangeTrackerBlockSizeFits(uint64_t capacity, uint64_t blockSize, uint32_t mapClass) {
   const uint64_t bound = mapClass == CTK_MAP_CLASS_LARGE ? 1048576 : 262144;
   return capacity / (blockSize * 8) <= bound;
}

// Doubles from the minimum until the map fits, so the smallest fitting size wins. If the minimum
// were 128, 2^30 sectors would need 512 with the smaller bound (2^30 / 4096 = 262144) but only 128
// with the larger.
uint64_t ChangeTrackerAutoBlockSize(uint64_t capacity, uint32_t mapClass) {
   uint64_t blockSize = CTK_MIN_BLOCK_SIZE;
   while (!ChangeTrackerBlockSizeFits(capacity, blockSize, mapClass)) {
      blockSize *= 2;
   }
   return blockSize;
}

ChangeTracker *ChangeTrackerAlloc(uint64_t capacity, bool readOnly) {
   ChangeTracker *tracker =
      static_cast<ChangeTracker *>(Mem_CallocOrPanic(1, sizeof(ChangeTracker)));
   // ChangeTrackerFree closes a descriptor that counts as valid, so a tracker dropped before its
   // file is opened must not hold a merely zeroed one.
   FileIO_Invalidate(&tracker->fd);
   tracker->capacity = capacity;
   tracker->readOnly = readOnly ? 1 : 0;
   tracker->flushCountdown = CTK_FLUSH_INTERVAL;
   // While the class is unset, ChangeTrackerWriteHeader leaves the header's own value alone.
   tracker->mapClass = CTK_MAP_CLASS_UNSET;
   return tracker;
}

void ChangeTrackerFreeEpoch(ChangeTrackerEpoch *epoch) {
   if (epoch != nullptr) {
      HierBitmap_Destroy(epoch->bitmap);
      Mem_Free(epoch);
   }
}

// Also takes a partly built tracker, where the file, epochs or path may be absent. It writes
// nothing, so changes not yet flushed are lost.
void ChangeTrackerFree(ChangeTracker *tracker) {
   if (tracker == nullptr) {
      return;
   }
   if (FileIO_IsValid(&tracker->fd)) {
      FileIO_Close(&tracker->fd);
   }
   while (tracker->epochs != nullptr) {
      ChangeTrackerEpoch *epoch = tracker->epochs;
      // The link is read before the epoch that holds it is freed.
      tracker->epochs = epoch->older;
      ChangeTrackerFreeEpoch(epoch);
   }
   Mem_Free(tracker->path);
   Mem_Free(tracker);
}

// Puts a new epoch at the head of the list, newest first. It copies the capacity and block size as
// they stand, so both must be set before the call. A failed bitmap leaves the list and nextEpoch
// as they were.
uint32_t ChangeTrackerPushEpoch(ChangeTracker *tracker) {
   ChangeTrackerEpoch *epoch =
      static_cast<ChangeTrackerEpoch *>(Mem_CallocOrPanic(1, sizeof(ChangeTrackerEpoch)));
   if (HierBitmap_Create(&epoch->bitmap, HIERBITMAP_FLAG_FULL_ON_NOMEM) != HIERBITMAP_OK) {
      Mem_Free(epoch);
      return CTK_NOMEM;
   }
   epoch->capacity = tracker->capacity;
   epoch->blockSize = tracker->blockSize;
   epoch->number = tracker->nextEpoch++;
   epoch->older = tracker->epochs;
   tracker->epochs = epoch;
   return CTK_OK;
}

// Builds a tracker with a new UUID and one epoch. A NULL path gives one that lives in memory only,
// and block size 0 asks for an automatic size. On failure *out stays NULL.
uint32_t ChangeTrackerInitInternal(const char *path, const char *permHint, uint64_t capacity,
                                   uint64_t blockSize, uint32_t mapClass, ChangeTracker **out) {
   *out = nullptr;
   char *uuidText = UUID_CreateRandom();
   if (uuidText == nullptr) {
      Warning("%s: UUID generation failure", "ChangeTrackerInitInternal");
      return CTK_INVALID;
   }
   uint8_t uuid[16] = {};
   const bool parsed = UUID_ParseSpaced(uuid, uuidText);
   if (blockSize == 0) {
      blockSize = ChangeTrackerAutoBlockSize(capacity, mapClass);
      Log(CTK_LOG_PREFIX "Auto blocksize for size %I64d is %I64d.\n", capacity, blockSize);
   } else if (blockSize < CTK_MIN_BLOCK_SIZE) {
      blockSize = CTK_MIN_BLOCK_SIZE;
      Log(CTK_LOG_PREFIX "Rounding block size up to minimum of %I64d sectors.\n", blockSize);
   }
   if (!parsed || !ChangeTrackerBlockSizeFits(capacity, blockSize, mapClass)) {
      Mem_Free(uuidText);
      return parsed ? CTK_MAPTOOBIG : CTK_INVALID;
   }
   ChangeTracker *tracker = ChangeTrackerAlloc(capacity, false);
   Str_CopyOrPanic(tracker->changeUuid, uuidText, sizeof tracker->changeUuid);
   Mem_Free(uuidText);
   memcpy(HeaderOf(tracker)->changeUuid, uuid, sizeof uuid);
   tracker->blockSize = blockSize;
   // The fit check above limits the map to about 2^23 blocks, so the count fits in 32 bits.
   tracker->numBlocks = static_cast<uint32_t>(CeilDiv(capacity, blockSize));
   tracker->mapClass = mapClass;
   // Pushed before the file is written: the first epoch takes number 0, and the header of a new
   // file records 1 as the next.
   if (ChangeTrackerPushEpoch(tracker) != CTK_OK) {
      ChangeTrackerFree(tracker);
      return CTK_NOMEM;
   }
   if (path != nullptr) {
      tracker->path = Mem_StrdupOrPanic(path);
      const uint32_t err = InitOnDisk(tracker, permHint);
      if (err != CTK_OK) {
         ChangeTrackerFree(tracker);
         return err;
      }
   }
   *out = tracker;
   return CTK_OK;
}

FileIOResult ChangeTrackerOpenFile(ChangeTracker *tracker) {
   return FileIO_Open(&tracker->fd, tracker->path,
                      tracker->readOnly ? kAccessReadLocked : kAccessReadWrite,
                      FILEIO_ACTION_OPEN);
}

// Expects the disk's own capacity in the tracker and, when it succeeds, leaves the file open.
// After a failure mapClass may already be set, which ChangeTrackerOpen relies on.
uint32_t ChangeTrackerLoad(ChangeTracker *tracker, const char *path, bool strict) {
   Mem_Free(tracker->path);
   tracker->path = Mem_StrdupOrPanic(path);
   const FileIOResult opened = ChangeTrackerOpenFile(tracker);
   uint32_t err = CTK_OK;
   if (opened == FILEIO_NOTFOUND) {
      Log(CTK_LOG_PREFIX "%s: Change tracking file %s is missing.\n",
          "ChangeTrackerOpenOnDiskWork", path);
      err = CTK_NEEDREINIT;
   } else if (opened != FILEIO_SUCCESS) {
      Log(CTK_LOG_PREFIX "%s: Could not open tracking file %s (%d).\n",
          "ChangeTrackerOpenOnDiskWork", path, opened);
      err = CTK_NOTOPEN;
   } else {
      const FileIOResult read = FileIO_Pread(&tracker->fd, tracker->header, CTK_HEADER_SIZE, 0);
      const ChangeTrackingFileHeader *h = HeaderOf(tracker);
      if (read == FILEIO_EOF) {
         err = LoadFailed(tracker, path, CTK_NEEDREINIT);  /* shorter than a header */
      } else if (read != FILEIO_SUCCESS) {
         Warning(CTK_LOG_PREFIX "%s to offset %I64u, len %u on \"%s\" failed.\n", "Read",
                 static_cast<uint64_t>(0), CTK_HEADER_SIZE, path);
         err = LoadFailed(tracker, path, CTK_IO);
      } else if (h->magic != CTK_MAGIC) {
         // The magic is tested before other fields are used, so a foreign file's bytes are not
         // taken for a version or a size.
         err = LoadFailed(tracker, path, CTK_INVSIGNATURE);
      } else if (h->majorVersion >= 3 ||
                 static_cast<uint64_t>(h->majorVersion) * 1000 + h->minorVersion < 1000) {
         // Version 1.0 counts as 1000 and 0.9 as 9, so the first passes and the second is refused.
         // This error does not make ChangeTrackerOpen replace the file, so one with a newer format
         // is kept.
         err = LoadFailed(tracker, path, CTK_UNKNOWNVERSION);
      } else {
         /* The class decides the block size of a re-created file, so it is read first. */
         tracker->mapClass = h->mapClass < 2 ? h->mapClass : 2;
         // A file not closed cleanly may lack changes, so a strict load refuses it, while a load
         // that is not strict goes on to the size checks.
         if (strict && ((h->flags & CTK_FLAG_IN_USE) != 0 || (h->flags & CTK_FLAG_CLEAN) == 0)) {
            err = LoadFailed(tracker, path, CTK_NEEDREINIT);
         } else if (!HeaderIsSound(h, FileIO_GetSize(&tracker->fd))) {
            err = LoadFailed(tracker, path, CTK_NEEDREINIT);
         }
      }
   }
   if (err != CTK_OK) {
      RemoveLeftoverTemp(path);
      return err;
   }
   const ChangeTrackingFileHeader *h = HeaderOf(tracker);
   tracker->blockSize = h->blockSize;
   char *uuidText = UUID_FormatSpaced(h->changeUuid);
   Str_CopyOrPanic(tracker->changeUuid, uuidText, sizeof tracker->changeUuid);
   Mem_Free(uuidText);
   // The saved number is the next one to hand out, so the epoch pushed after the load takes it.
   tracker->nextEpoch = h->epoch;
   tracker->epochOnDisk = h->epoch;
   tracker->lastChangeEpoch = h->lastChangeEpoch;
   tracker->numBlocks = h->numBlocks;
   const uint64_t headerCapacity = h->capacity;
   const uint64_t diskCapacity = tracker->capacity;
   // Marks the file unclean before new changes are tracked, so that a crash from here on is
   // noticed by the next strict load.
   if (!tracker->readOnly) {
      // The written capacity must agree with numBlocks, or HeaderIsSound would refuse the header
      // next time, so the disk's value is set aside for the write.
      tracker->capacity = headerCapacity;  /* rewritten as it stands, only unclean */
      err = ChangeTrackerWriteHeader(tracker, false);
      tracker->capacity = diskCapacity;
      if (err != CTK_OK) {
         return err;
      }
   }
   // Compared only after the write, so a writable tracker's file is already unclean when the
   // caller is told to start again.
   if (headerCapacity != diskCapacity) {
      Log(CTK_LOG_PREFIX "Change tracking info size mismatch. Need re-init\n");
      RemoveLeftoverTemp(path);
      return CTK_NEEDREINIT;
   }
   return CTK_OK;
}

// CTK_OK does not always mean usable data: a read-only open of a bad file succeeds with unclean
// set. Errors other than a bad signature or a needed restart are returned and leave the file in
// place.
uint32_t ChangeTrackerOpen(const char *path, const char *diskPath, uint32_t openFlags,
                           uint64_t capacity, bool strict, ChangeTracker **out) {
   *out = nullptr;
   const bool readOnly = (openFlags & (RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY)) != 0;
   ChangeTracker *tracker = ChangeTrackerAlloc(capacity, readOnly);
   // With RUVEDOD_OPEN_NOIO the strict check is dropped, so an unclean file can still be loaded.
   uint32_t err =
      ChangeTrackerLoad(tracker, path, strict && (openFlags & RUVEDOD_OPEN_NOIO) == 0);
   if (err == CTK_INVSIGNATURE || err == CTK_NEEDREINIT) {
      if (err == CTK_INVSIGNATURE) {
         Log(CTK_LOG_PREFIX "Change tracking info is invalid.\n");
      }
      if (readOnly) {
         Log(CTK_LOG_PREFIX "Change tracking info is unclean. Queries will fail.\n");
         tracker->unclean = 1;
         *out = tracker;
         return CTK_OK;
      }
      Log(CTK_LOG_PREFIX "Change tracking invalid; reinitializing.\n");
      // Read before the tracker is freed, so the new file keeps the old one's class if the header
      // could be read that far.
      const uint32_t mapClass = tracker->mapClass;
      ChangeTrackerFree(tracker);
      // Block size 0 has the size worked out again for the current capacity, and the disk's path
      // serves as the permission hint.
      return ChangeTrackerInitInternal(path, diskPath, capacity, 0, mapClass, out);
   }
   if (err != CTK_OK) {
      ChangeTrackerFree(tracker);
      return err;
   }
   // A read-only tracker records no changes, so it gets no epoch and no bitmap.
   if (!readOnly && ChangeTrackerPushEpoch(tracker) != CTK_OK) {
      ChangeTrackerFree(tracker);
      return CTK_NOMEM;
   }
   *out = tracker;
   return CTK_OK;
}

// Needs an open, writable file. Whoever changes capacity, numBlocks or nextEpoch must call this
// for the file to follow.
uint32_t ChangeTrackerWriteHeader(ChangeTracker *tracker, bool clean) {
   ChangeTrackingFileHeader *h = HeaderOf(tracker);
   h->magic = CTK_MAGIC;
   h->majorVersion = FileBytes(tracker->numBlocks) <= kVersion1MaxBytes ? 1 : 2;
   h->minorVersion = 0;
   h->headerSize = CTK_HEADER_SIZE;
   h->capacity = tracker->capacity;
   h->epoch = tracker->nextEpoch;
   h->lastChangeEpoch = tracker->lastChangeEpoch;
   // Both state bits are cleared first and at most the clean one is set again; other flag bits are
   // kept.
   h->flags = (h->flags & ~(CTK_FLAG_CLEAN | CTK_FLAG_IN_USE)) | (clean ? CTK_FLAG_CLEAN : 0);
   h->blockSize = static_cast<uint32_t>(tracker->blockSize);
   h->numBlocks = tracker->numBlocks;
   if (tracker->mapClass != CTK_MAP_CLASS_UNSET) {
      h->mapClass = tracker->mapClass;
   }
   /* The body must be durable before a header that vouches for it. */
   if (FileIO_Sync(&tracker->fd) != FILEIO_SUCCESS) {
      return CTK_IO;
   }
   if (ChangeTrackerWrite(tracker, tracker->header, CTK_HEADER_SIZE, 0) != CTK_OK) {
      return CTK_IO;
   }
   // The second sync makes the header itself durable before success is reported.
   return FileIO_Sync(&tracker->fd) == FILEIO_SUCCESS ? CTK_OK : CTK_IO;
}

// Gives the whole length or CTK_IO; reaching the end of the file early counts as a failure too.
uint32_t ChangeTrackerRead(ChangeTracker *tracker, void *buf, uint32_t len, uint64_t offset) {
   Log_Level(RUVEDOD_LOG_VERBOSE, CTK_LOG_PREFIX "%s: %s @ offset=%I64u len=%u\n",
             "ChangeTrackerRWWork", "read", offset, len);
   if (FileIO_Pread(&tracker->fd, buf, len, offset) != FILEIO_SUCCESS) {
      Warning(CTK_LOG_PREFIX "%s to offset %I64u, len %u on \"%s\" failed.\n", "Read", offset,
              len, tracker->path);
      return CTK_IO;
   }
   return CTK_OK;
}

uint32_t ChangeTrackerWrite(ChangeTracker *tracker, const void *buf, uint32_t len,
                            uint64_t offset) {
   Log_Level(RUVEDOD_LOG_VERBOSE, CTK_LOG_PREFIX "%s: %s @ offset=%I64u len=%u\n",
             "ChangeTrackerRWWork", "write", offset, len);
   if (FileIO_Pwrite(&tracker->fd, buf, len, offset) != FILEIO_SUCCESS) {
      Warning(CTK_LOG_PREFIX "%s to offset %I64u, len %u on \"%s\" failed.\n", "Write", offset,
              len, tracker->path);
      return CTK_IO;
   }
   return CTK_OK;
}

// Removes a leftover mirror file before the strict open. For "/a/disk-ctk.tvdk" that is
// "/a/disk-ctk-mirror.tvdk"; a failed removal does not stop the resume.
uint32_t ChangeTracker_Resume(const char *ctkPath, const char *diskPath, uint32_t openFlags,
                              uint64_t capacity, ChangeTracker **out) {
   if (ctkPath == nullptr || out == nullptr) {
      return CTK_INVALID;
   }
   char *mirror = ChangeTrackerMakeFileName(ctkPath, "mirror");
   (void)File_RemoveIfPresent(mirror);
   Mem_Free(mirror);
   return ChangeTrackerOpen(ctkPath, diskPath, openFlags, capacity, true, out);
}

// Clears the clean flag without building a tracker, so that the next strict load starts afresh. A
// missing file, or one that is not clean, already has that effect and gives CTK_OK.
uint32_t ChangeTracker_MarkUnclean(const char *ctkPath) {
   if (ctkPath == nullptr) {
      return CTK_INVALID;
   }
   FileIODescriptor fd;
   ChangeTrackingFileHeader h;
   FileIOResult read = FILEIO_GENERIC;
   const FileIOResult opened = OpenWithHeader(ctkPath, kAccessReadWrite, &fd, &h, &read);
   if (opened == FILEIO_NOTFOUND) {
      return CTK_OK;
   }
   if (opened != FILEIO_SUCCESS) {
      Log(CTK_LOG_PREFIX "%s: Could not open tracking file %s (%d).\n", "ChangeTracker_MarkUnclean",
          ctkPath, opened);
      return CTK_NOTOPEN;
   }
   // A file shorter than a header cannot pass as clean, so reaching its end early is no error
   // here.
   uint32_t err = read == FILEIO_SUCCESS || read == FILEIO_EOF ? CTK_OK : CTK_IO;
   // The header is looked at only after a full read, as its fields are unset otherwise.
   const bool clean =
      read == FILEIO_SUCCESS && h.magic == CTK_MAGIC && (h.flags & CTK_FLAG_CLEAN) != 0;
   if (clean) {
      /* Only the flags change, so a crash half-way leaves the rest of the header intact. */
      const uint32_t flags = h.flags & ~CTK_FLAG_CLEAN;
      if (FileIO_Pwrite(&fd, &flags, sizeof flags, offsetof(ChangeTrackingFileHeader, flags)) !=
             FILEIO_SUCCESS ||
          FileIO_Sync(&fd) != FILEIO_SUCCESS) {
         err = CTK_IO;
      }
   }
   FileIO_Close(&fd);
   if (err != CTK_OK) {
      Warning(CTK_LOG_PREFIX "Could not mark change tracking file \"%s\" unclean.\n", ctkPath);
   } else if (clean) {
      Log(CTK_LOG_PREFIX "Writes bypass change tracking; \"%s\" marked unclean.\n", ctkPath);
   }
   return err;
}

// Reads the UUID and epoch without a tracker and without locking or changing the file. uuidText
// needs room for CTK_UUID_TEXT_SIZE bytes, and both outputs are left alone on failure.
uint32_t ChangeTrackerPeekFile(const char *path, char *uuidText, uint32_t *epoch) {
   FileIODescriptor fd;
   ChangeTrackingFileHeader h;
   FileIOResult read = FILEIO_GENERIC;
   const FileIOResult opened = OpenWithHeader(path, FILEIO_OPEN_ACCESS_READ, &fd, &h, &read);
   if (opened != FILEIO_SUCCESS) {
      return opened == FILEIO_NOTFOUND ? CTK_NEEDREINIT : CTK_NOTOPEN;
   }
   FileIO_Close(&fd);
   if (read != FILEIO_SUCCESS || h.magic != CTK_MAGIC) {
      // A short file counts as one with a wrong signature; only a real read error gives CTK_IO.
      return read == FILEIO_SUCCESS || read == FILEIO_EOF ? CTK_INVSIGNATURE : CTK_IO;
   }
   char *text = UUID_FormatSpaced(h.changeUuid);
   Str_CopyOrPanic(uuidText, text, CTK_UUID_TEXT_SIZE);
   Mem_Free(text);
   *epoch = h.epoch;
   return CTK_OK;
}

// Moves nextEpoch past a number already used under the same UUID: with nextEpoch 5, epoch 7 makes
// it 8 and epoch 4 changes nothing. Numbers under another UUID are not comparable and are ignored.
// UINT32_MAX leaves no higher number, so the result is false.
bool ChangeTrackerLiftEpoch(ChangeTracker *tracker, const char *uuidText, uint32_t epoch) {
   if (strncmp(uuidText, tracker->changeUuid, CTK_UUID_TEXT_SIZE) != 0 ||
       epoch < tracker->nextEpoch) {
      return true;
   }
   if (epoch == UINT32_MAX) {
      return false;
   }
   tracker->nextEpoch = epoch + 1;
   return true;
}

// Returns CTK_OK even when the last flush fails; that is only logged, and the tracker is freed
// either way. A read-only tracker, or one without a file, is not flushed.
uint32_t ChangeTracker_Close(ChangeTracker *tracker) {
   if (tracker == nullptr) {
      return CTK_OK;
   }
   if (!tracker->readOnly && tracker->path != nullptr && FileIO_IsValid(&tracker->fd) &&
       ChangeTrackerFlush(tracker, true) != CTK_OK) {
      Log(CTK_LOG_PREFIX "Could not flush change tracking info into file \"%s\".\n",
          tracker->path);
   }
   ChangeTrackerFree(tracker);
   return CTK_OK;
}

// Takes a tracker, a path or both, and frees the tracker even when the removal fails.
uint32_t ChangeTracker_Unlink(ChangeTracker *tracker, const char *path) {
   if (tracker != nullptr && FileIO_IsValid(&tracker->fd)) {
      FileIO_Close(&tracker->fd);
   }
   // A given path wins over the tracker's own. The name may point into the tracker, so the tracker
   // is freed only at the end.
   const char *name = path != nullptr ? path : tracker != nullptr ? tracker->path : nullptr;
   uint32_t err = CTK_OK;
   if (name != nullptr) {
      Log(CTK_LOG_PREFIX "Unlinking change tracking info %s.\n", name);
      // A file that is already gone counts as removed; only one that is still there is an error.
      if (File_Remove(name) != 0 && File_Exists(name)) {
         Log(CTK_LOG_PREFIX "Could not unlink tracking file \"%s\".\n", name);
         err = CTK_CTKUNLINK;
      }
   }
   ChangeTrackerFree(tracker);
   return err;
}

} // extern "C"
