/*
 * Digest disks: the open with its checks and repairs, the close, the unlink, the copy of a
 * parent digest's metadata into a child digest and the re-creation of a digest from its
 * parent.
 */
#include "ruvedod/ops/digestLib.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "misc/container/bitvector.h"
#include "objlib/objLib.h"
#include "pendrix/mxuser.h"
#include "ruvedod/ops/digestLibInt.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodDigest.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"

namespace {

// Opens, checks, repairs and closes the digest disk that belongs to a disk. A full opening reads
// the header, compares it with the disk, processes the journal and, when the header cannot be
// used, makes a new one or re-creates the digest as a child of its parent digest. The handle keeps
// two sets of flags: openFlags steers its own reads and writes, while givenFlags holds the
// caller's flags for opening related digests later. Metadata can also be copied from a parent
// digest into a child, sector by sector up to the hash entries.
constexpr uint64_t kCopySectors = 2048;
// Sectors per grain, 64 KiB, taken when the child digest's database gives no grain or 0.
constexpr uint32_t kDefaultGrain = 128;

// Stands in for a null string, which must not reach a %s of Log.
const char *Text(const char *s) {
   return s != nullptr ? s : "(null)";
}

/* Removes the two keys that name a digest which is not there. */
void ForgetDigest(DiskHandle disk) {
   static const char fn[] = "DigestLibFileOpenInt";
   RuveDodError err = RuveDodDBRemove(disk, "digestFilename", 0);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not remove DDB_DIGEST : %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
   }
   // Tried even when the first removal failed. Failures are just logged, since the caller reports
   // the absent digest either way.
   err = RuveDodDBRemove(disk, "digestType", 0);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not remove DDB_DIGEST_TYPE : %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
   }
}

/* The digest disk must say it is one: "isDigest" = "true". */
DigestLibError CheckIsDigest(DiskHandle digestDisk) {
   static const char fn[] = "DigestLibFileOpenInt";
   char *value = nullptr;
   const RuveDodError err = RuveDodDBGet(digestDisk, "isDigest", 0, &value);
   DigestLibError result = DIGESTLIB_SUCCESS;
   // A failed lookup and a missing value count alike: without the mark the disk is not used as a
   // digest.
   if (!RuveDod_IsSuccess(err) || value == nullptr) {
      Log(DIGESTLIB_LOG_PREFIX "%s: DDB_DIGEST_FLAG is likely not set.\n", fn);
      result = DIGESTLIB_FAILED;
   } else if (strcasecmp(value, "true") != 0) {
      Log(DIGESTLIB_LOG_PREFIX "%s: DDB_DIGEST_FLAG is not set to TRUE.\n", fn);
      result = DIGESTLIB_FAILED;
   }
   Mem_Free(value);
   return result;
}

/* The header is one, consistent, and of this disk. */
bool HeaderIsGood(const DigestHeader &h, uint32_t diskCID) {
   static const char fn[] = "DigestLibFileOpenInt";
   if (h.magic != kDigestMagic) {
      Log(DIGESTLIB_LOG_PREFIX "%s: invalid magic 0x%x.\n", fn, h.magic);
      return false;
   }
   // A header that is not marked valid is refused here only when its chunk size is 0. Otherwise it
   // passes on to the journal, whose processing may mark it valid, and CheckAndRepair looks at the
   // mark again afterwards.
   if (h.valid != 1 && h.journalChunkSize == 0) {
      Log(DIGESTLIB_LOG_PREFIX "%s: header not valid.\n", fn);
      return false;
   }
   /* Sizes the journal and the hash entries are divided by: a damaged header is made anew. */
   if (!DigestLibParamsAreSound(h.blockSize, h.journalChunkSize)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: header not valid (block size %u, journal chunk size %u).\n",
          fn, h.blockSize, h.journalChunkSize);
      return false;
   }
   // The content ID changes with the disk's contents, so a different one means that the stored
   // hashes describe other data.
   if (h.contentID != diskCID) {
      Log(DIGESTLIB_LOG_PREFIX "%s: CID mismatch -> disk=0x%x, header=0x%x.\n", fn, diskCID,
          h.contentID);
      return false;
   }
   return true;
}

/* A fresh header, or a digest re-created from its parent; the digest disk synced after. */
DigestLibError Reinitialise(DigestHandle *digest, uint64_t capacity, uint32_t cid) {
   static const char fn[] = "DigestLibFileOpenInt";
   // Without a parent the digest starts over in place, with default parameters and a copy of the
   // disk's first sector. With one, the digest file is deleted and made again as a child of the
   // parent digest. That can leave digestDisk null on failure.
   DigestLibError err = digest->parentPath == nullptr
                           ? DigestLibFileInitHeader(nullptr, capacity, cid, 0, 1, digest)
                           : DigestLibFileInitHeaderUnlinkAndRFP(digest->path, digest->parentPath,
                                                                 cid, digest);
   // The precise code goes to the log; the caller sees DIGESTLIB_FAILED.
   if (err != DIGESTLIB_SUCCESS) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not init digest header: %s (%d).\n", fn,
          DigestLib_Err2String(err), err);
      return DIGESTLIB_FAILED;
   }
   (void)RuveDod_Sync(digest->digestDisk, nullptr);
   return DIGESTLIB_SUCCESS;
}

/* Steps 7 to 10 of a full opening: read, check, process the journal, repair. */
DigestLibError CheckAndRepair(DigestHandle *digest) {
   static const char fn[] = "DigestLibFileOpenInt";
   RuveDodError err = DigestLibReadHeader(digest->digestDisk, &digest->header);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not read digest header for disk '%s': %s (%d).\n", fn,
          Text(digest->path), RuveDod_Err2String(err), err);
      return DIGESTLIB_FAILED;
   }
   RuveDodInfo *info = nullptr;
   // Asks about the disk itself, not the digest disk: its capacity and content ID are what the
   // header has to match.
   err = RuveDodGetInfoInt(digest->disk, &info, 0, 1, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not get disk info: %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
      return DIGESTLIB_FAILED;
   }
   // Copied out because the info is freed right after.
   const uint64_t capacity = info->capacity;
   const uint32_t cid = info->contentID;
   RuveDod_FreeInfo(info);
   if (capacity >> 32 != 0) {
      /* The header keeps the covered sectors in 32 bits: it cannot describe this disk. */
      Log(DIGESTLIB_LOG_PREFIX "%s: a disk of %I64u sectors is too large for a digest.\n", fn,
          capacity);
      return DIGESTLIB_TOOLARGE;
   }
   const bool readOnly = (digest->openFlags & RUVEDOD_OPEN_RDONLY) != 0;
   bool reinit = false;
   // A read-only digest with a bad header is not repaired; it opens successfully and keeps that
   // header in memory.
   if (!HeaderIsGood(digest->header, cid)) {
      if (readOnly) {
         Log(DIGESTLIB_LOG_PREFIX "%s: Digest opened read-only, skipping digest          header re-init 0x%x\n",
             fn, digest->header.contentID);
      }
      reinit = true;
   } else {
      // Mode 0: just the chunks the journal itself has marked.
      if (DigestLibFileProcessJournal(digest, 0) != DIGESTLIB_SUCCESS) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not process journal for disk '%s'.\n", fn,
             Text(digest->path));
         return DIGESTLIB_FAILED;
      }
      (void)RuveDod_Sync(digest->digestDisk, nullptr);
      // Read again so that the check of valid below sees what is on disk after the journal pass. A
      // header that was not valid and had an empty journal is still not valid here, and is made
      // anew.
      err = DigestLibReadHeader(digest->digestDisk, &digest->header);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not read digest header for disk after processing the journal '%s': %s (%d).\n",
             fn, Text(digest->path), RuveDod_Err2String(err), err);
         return DIGESTLIB_FAILED;
      }
      if (digest->header.valid != 1) {
         Log(DIGESTLIB_LOG_PREFIX "%s: Header not valid after processing journal, reinitializing.\n",
             fn);
         reinit = true;
      }
   }
   // This is the one place that repairs, and it is reached with the header either refused by
   // HeaderIsGood or still not valid after the journal.
   if (reinit && !readOnly) {
      return Reinitialise(digest, capacity, cid);
   }
   return DIGESTLIB_SUCCESS;
}

DigestLibError DigestLibFileOpenInt(const char *path, DiskHandle disk, uint32_t flags,
                                    uint32_t value1, uint32_t value2, bool reopen,
                                    DigestHandle **inOut) {
   static const char fn[] = "DigestLibFileOpenInt";
   // Success with a null handle: callers must be ready for it, and DigestLib_FileClose accepts it.
   if ((flags & RUVEDOD_OPEN_NOCHANGETRACK) != 0 && (flags & RUVEDOD_OPEN_MULTIWRITER) == 0) {
      *inOut = nullptr;
      return DIGESTLIB_SUCCESS;
   }
   const bool normal = DigestLibIsNormalOpen(flags);
   if (normal) {
      DigestLibUpdateVmIdForDreenChain(path, disk);
   }
   DiskHandle digestDisk = nullptr;
   RuveDodInfo *info = nullptr;
   if (reopen) {
      digestDisk = (*inOut)->digestDisk;
      const RuveDodError err = RuveDod_GetInfo(digestDisk, &info);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not get disk info: %s (%d).\n", fn,
             RuveDod_Err2String(err), err);
         return DIGESTLIB_FAILED;
      }
   } else {
      // Example: flags of RDONLY and NOCHANGETRACK with MULTIWRITER become RDONLY, MULTIWRITER and
      // NOCIDUPDATE. The digest disk is thus opened without the no-change-track flag, whatever the
      // disk itself was opened with.
      const uint32_t openFlags =
         (flags & ~static_cast<uint32_t>(RUVEDOD_OPEN_NOCHANGETRACK)) | RUVEDOD_OPEN_NOCIDUPDATE;
      const RuveDodError err = RuveDod_OpenWithInfo(path, openFlags, nullptr, &digestDisk, &info);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not open digest disk '%s': %s (%d).\n", fn,
             Text(path), RuveDod_Err2String(err), err);
         // Only a missing file makes the disk forget its digest. After any other error the file
         // may still be there, so the keys stay.
         if (RuveDod_ErrorCode(err) != RUVEDOD_FILENOTFOUND) {
            return DIGESTLIB_FAILED;
         }
         Log("DIGESTLIB-FILE :%s : digest disk '%s' not present.\n", fn, Text(path));
         ForgetDigest(disk);
         return DIGESTLIB_FILENOTFOUND;
      }
      const DigestLibError checked = CheckIsDigest(digestDisk);
      if (checked != DIGESTLIB_SUCCESS) {
         // The handle does not exist yet, so the info and the open disk have to be released here.
         RuveDod_FreeInfo(info);
         (void)RuveDod_Close(digestDisk);
         return checked;
      }
   }
   DigestHandle *digest = reopen ? *inOut : DigestLibAllocHandle();
   if (!reopen) {
      digest->path = Mem_StrdupOrPanic(path);
   }
   Mem_Free(digest->parentPath);
   // Link 0 is the digest itself, so link 1 is its parent. The name is copied because the info is
   // freed below.
   digest->parentPath = info->numLinks > 1 ? Mem_StrdupOrPanic(info->linkNames[1]) : nullptr;
   digest->digestCapacity = info->capacity;
   RuveDod_FreeInfo(info);
   digest->disk = disk;
   digest->digestDisk = digestDisk;
   // The added flag stays out of givenFlags, which is used again as the caller gave it when a
   // parent or a re-created digest is opened.
   digest->openFlags = flags | RUVEDOD_OPEN_NOCIDUPDATE;
   digest->givenFlags = flags;
   digest->value1 = value1;
   digest->value2 = value2;
   digest->normal = normal;
   // Anything but a full opening ends here: the header is still zero, there is no I/O lock, and
   // the pool keeps its initial buffer size.
   if (!normal) {
      *inOut = digest;
      return DIGESTLIB_SUCCESS;
   }
   const DigestLibError err = CheckAndRepair(digest);
   if (err != DIGESTLIB_SUCCESS) {
      // May be null: DigestLibFileInitHeaderUnlinkAndRFP clears the field once it has closed the
      // disk, and a second close must not follow.
      if (digest->digestDisk != nullptr) {
         (void)RuveDod_Close(digest->digestDisk);
      }
      DigestLibFreeHandle(digest);
      *inOut = nullptr;
      return err;
   }
   digest->ioSema = MXUser_CreateExclLock("digestIOSema", RANK_UNRANKED);
   /*
    * The pool's buffers hold headers read back; their size comes from the file's header, which
    * may be damaged (a read-only open keeps it): never more than the widest digest writes.
    */
   const uint64_t statedSectors = digest->header.bufferSectors; /* a packed field: a copy */
   // The stated size is capped before it is used. A stated size of 0 still gives buffers of 8 *
   // 512 = 4096 bytes, because of the 8 sectors added below.
   const uint64_t poolSectors = std::min<uint64_t>(statedSectors, kDigestWideBufferSectors);
   BufferPool_Init(&digest->bufferPool, (poolSectors + 8) * 512);
   *inOut = digest;
   return DIGESTLIB_SUCCESS;
}

/* Takes the header on disk when it is one and valid. */
DigestLibError DigestLibFileSync(DigestHandle *digest) {
   // Refreshes the header in memory from the disk; nothing is written. A digest opened without I/O
   // has nothing to read and succeeds.
   if ((digest->openFlags & RUVEDOD_OPEN_NOIO) != 0) {
      return DIGESTLIB_SUCCESS;
   }
   // Borrowed from the handle's pool and given back below on success and failure alike, before the
   // handle can be freed.
   DigestHeader *onDisk = static_cast<DigestHeader *>(BufferPool_Get(&digest->bufferPool));
   const RuveDodError err = DigestLibReadHeader(digest->digestDisk, onDisk);
   DigestLibError result = DIGESTLIB_SUCCESS;
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: read of digest header failed: %s (%d).\n",
          "DigestLibFileSync", RuveDod_Err2String(err), err);
      result = DIGESTLIB_IO;
   } else if (onDisk->magic == kDigestMagic && onDisk->valid != 0) {
      // A header on disk with a wrong magic or not valid is no error: the copy in memory simply
      // stays.
      memcpy(&digest->header, onDisk, sizeof *onDisk);
   }
   BufferPool_Put(onDisk);
   return result;
}

/* Copies the first n sectors of one disk to another. */
DigestLibError CopySectors(DiskHandle from, DiskHandle to, uint64_t n) {
   static const char fn[] = "DigestLib_FlushMetaDataToDisk";
   BitVector *buffer = BitVector_Alloc(kCopySectors * 512 * 8);
   if (buffer == nullptr) {
      return DIGESTLIB_MEM;
   }
   DigestLibError result = DIGESTLIB_SUCCESS;
   for (uint64_t done = 0; done < n && result == DIGESTLIB_SUCCESS;) {
      // 5000 sectors are copied as 2048, 2048 and 904, reusing the one 1 MiB buffer. Sectors
      // copied before a failure stay in the target.
      const uint64_t count = n - done < kCopySectors ? n - done : kCopySectors;
      RuveDodError err = RuveDod_Read(from, done, count, buffer->words, nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: read failed: %s (%d).\n", fn, RuveDod_Err2String(err),
             err);
         result = DIGESTLIB_IO;
         break;
      }
      err = RuveDod_Write(to, done, count, buffer->words, nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: write failed: %s (%d).\n", fn, RuveDod_Err2String(err),
             err);
         result = DIGESTLIB_IO;
      }
      done += count;
   }
   Mem_Free(buffer);
   return result;
}

} // namespace

extern "C" {

// Requires a path, a disk and a place for the result. The result is set to null before the opening
// starts, so it is null after a failure.
DigestLibError DigestLib_FileOpen(const char *path, DiskHandle disk, uint32_t openFlags,
                                  uint32_t value1, uint32_t value2, DigestHandle **out) {
   if (path == nullptr || disk == nullptr || out == nullptr) {
      return DIGESTLIB_INVALID;
   }
   *out = nullptr;
   return DigestLibFileOpenInt(path, disk, openFlags, value1, value2, false, out);
}

// Accepts the null handle that an opening without change tracking yields. The handle is freed
// whatever fails, so it must not be used afterwards, not even after an error.
DigestLibError DigestLib_FileClose(DigestHandle *digest) {
   if (digest == nullptr) {
      return DIGESTLIB_SUCCESS;
   }
   DigestLibError result = DIGESTLIB_SUCCESS;
   // Only a full opening has read a header that is worth refreshing.
   if (digest->normal) {
      result = DigestLibFileSync(digest);
   }
   const RuveDodError err = RuveDod_Close(digest->digestDisk);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: error closing the digest disk: %s (%d).\n",
          "DigestLib_FileClose", RuveDod_Err2String(err), err);
      // An earlier error from the header read is kept; the close error counts only when there was
      // none.
      if (result == DIGESTLIB_SUCCESS) {
         result = DIGESTLIB_FAILED;
      }
   }
   DigestLibFreeHandle(digest);
   return result;
}

// The handle keeps ownership of the disk it returns: DigestLib_FileClose closes it.
DiskHandle DigestLib_FileGetDiskHandle(DigestHandle *digest) {
   return digest != nullptr ? digest->digestDisk : nullptr;
}

DigestLibError DigestLib_FileUnlink(const char *path) {
   const RuveDodError err = RuveDod_Unlink(path, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not unlink digest disk '%s': %s (%d).\n",
          "DigestLib_FileUnlink", Text(path), RuveDod_Err2String(err), err);
      return DIGESTLIB_RUVEDODERROR;
   }
   return DIGESTLIB_SUCCESS;
}

// Copies everything before the parent's hash entries, meaning the header and both bitmaps, into a
// child digest. The caller keeps ownership of both: childDigest stays open and parent stays
// usable.
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t newCID, DiskHandle childDigest,
                                             DigestHandle *parent, uint64_t capacity) {
   static const char fn[] = "DigestLib_FlushMetaDataToDisk";
   if (childDigest == nullptr || parent == nullptr) {
      return DIGESTLIB_INVALID;
   }
   uint32_t flags = parent->givenFlags;
   // Metadata has to be read even when the parent was opened without I/O, so that flag gives way
   // to a locking open. Read-only is added in every case.
   if ((flags & RUVEDOD_OPEN_NOIO) != 0) {
      flags = (flags & ~static_cast<uint32_t>(RUVEDOD_OPEN_NOIO)) | RUVEDOD_OPEN_LOCK;
   }
   flags |= RUVEDOD_OPEN_RDONLY;
   DiskHandle source = nullptr;
   RuveDodInfo *sourceInfo = nullptr;
   // Opens the parent's file a second time, apart from the disk handle that parent already holds.
   RuveDodError err = RuveDod_OpenWithInfo(parent->path, flags, nullptr, &source, &sourceInfo);
   if (!RuveDod_IsSuccess(err)) {
      // A lock held on the parent digest is the one failure with a way out: the child gets a new
      // header and empty bitmaps instead of a copy. Other errors are returned.
      if (err != RuveDod_MakeErrorFromFileIO(FILEIO_LOCK)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: open (0x%x) failed: %s (0x%x).\n", fn, flags,
             RuveDod_Err2String(err), err);
         return DIGESTLIB_RUVEDODERROR;
      }
      Log(DIGESTLIB_LOG_PREFIX "%s: open (0x%x) failed with lock failure: %s (0x%x).\n", fn,
          flags, RuveDod_Err2String(err), err);
      // A temporary handle around the caller's disk. Freeing it later does not close childDigest.
      // It has no disk of its own to read, which is why the call below asks for no copy of the
      // first sector.
      DigestHandle *fresh = DigestLibAllocHandle();
      fresh->digestDisk = childDigest;
      fresh->openFlags = RUVEDOD_OPEN_NOCIDUPDATE;
      const DigestLibError result = DigestLibFileInitHeader(nullptr, capacity, newCID, 0, 0, fresh);
      if (result != DIGESTLIB_SUCCESS) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not init digest header: %s (%d).\n", fn,
             DigestLib_Err2String(result), result);
      }
      DigestLibFreeHandle(fresh);
      return result;
   }
   const uint64_t sourceCapacity = sourceInfo->capacity;
   RuveDod_FreeInfo(sourceInfo);
   // Comes from the parent's pool and must go back before returning; the copy length below is
   // still read from it.
   DigestHeader *header = static_cast<DigestHeader *>(BufferPool_Get(&parent->bufferPool));
   DigestLibError result = DIGESTLIB_SUCCESS;
   err = DigestLibReadHeader(source, header);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not read digest header for disk '%s': %s (%d).\n", fn,
          Text(parent->path), RuveDod_Err2String(err), err);
      result = DIGESTLIB_IO;
   } else if (header->magic != kDigestMagic || header->hashEntriesStart == 0 ||
              header->valid != 1) {
      Log(DIGESTLIB_LOG_PREFIX "%s: digest header is corrupted (magic 0x%x, offset=%I64u, valid 0x%x).\n",
          fn, header->magic, header->hashEntriesStart, header->valid);
      result = DIGESTLIB_INVALID;
   } else if (header->contentID != newCID) {
      Log(DIGESTLIB_LOG_PREFIX "%s: digest header of parent digest has CID 0x%x new CID of child digest is 0x%x, parent digest may be corrupt, failing meta-data update on child.\n",
          fn, header->contentID, newCID);
      result = DIGESTLIB_INVALID;
   } else {
      uint32_t grain = 0;
      if (!RuveDodDBGetU32(childDigest, "grain", &grain) || grain == 0) {
         grain = kDefaultGrain;
      }
      // Rounded up to whole grains of the child: entries starting at sector 200 with a grain of
      // 128 give (200 + 127) / 128 * 128 = 256. The first hash entries may be copied along.
      uint64_t n = (header->hashEntriesStart + grain - 1) / grain * grain;
      // Rounding may pass the end of the source, which has no sectors to read there.
      if (n > sourceCapacity) {
         n = sourceCapacity;
      }
      result = CopySectors(source, childDigest, n);
   }
   BufferPool_Put(header);
   (void)RuveDod_Close(source);
   return result;
}

// Adapts the header that a new child digest shows from its parent: it is read through the child,
// then given this disk's content ID and first sector. The changes are made in memory only; the
// caller flushes them once the journal has been processed.
DigestLibError DigestLibFileInitHeaderFromParent(DigestHandle *digest, uint32_t contentID) {
   static const char fn[] = "DigestLibFileInitHeaderFromParent";
   DigestHeader &h = digest->header;
   RuveDodError err = DigestLibReadHeader(digest->digestDisk, &h);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: read of digest header failed: %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
      return DIGESTLIB_IO;
   }
   if (h.magic != kDigestMagic) {
      Log(DIGESTLIB_LOG_PREFIX "%s: corrupted header 0x%x.\n", fn, h.magic);
      return DIGESTLIB_IO;
   }
   h.contentID = contentID;
   err = RuveDod_Read(digest->disk, 0, 1, h.firstSector, nullptr, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: read of digest header failed: %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
      return DIGESTLIB_IO;
   }
   h.hasFirstSector = 1;
   return DIGESTLIB_SUCCESS;
}

DigestLibError DigestLibFileInitHeaderUnlinkAndRFP(const char *path, const char *parentPath,
                                                   uint32_t contentID, DigestHandle *digest) {
   static const char fn[] = "DigestLibFileInitHeaderUnlinkAndRFP";
   // Closed before the unlink, and the field is cleared at once, even when the close fails, so
   // that cleanup in DigestLibFileOpenInt does not close it again.
   RuveDodError err = RuveDod_Close(digest->digestDisk);
   digest->digestDisk = nullptr;
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: close failed: %s (%d).\n", fn, RuveDod_Err2String(err), err);
      return DIGESTLIB_RUVEDODERROR;
   }
   // From here until the child is created, a failure leaves no digest file at this path.
   err = RuveDod_Unlink(path, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: unlink failed: %s (%d).\n", fn, RuveDod_Err2String(err), err);
      return DIGESTLIB_RUVEDODERROR;
   }
   const uint32_t flags = digest->givenFlags & ~static_cast<uint32_t>(RUVEDOD_OPEN_NOCHANGETRACK);
   DiskHandle parent = nullptr;
   // The parent is opened read-only: it only serves as the model and base of the new child.
   err = RuveDod_Open(parentPath, flags | RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK, nullptr,
                      &parent);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: open of '%s' failed: %s (%d).\n", fn, parentPath,
          RuveDod_Err2String(err), err);
      return DIGESTLIB_RUVEDODERROR;
   }
   // Zeroed, so the fileName freed below is null if the parameters could not be made.
   RuveDodCreateParam param = {};
   err = RuveDodChildCreateParamFromParent(parent, path, &param);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not create child param: %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
   } else {
      // The parameters derived from the parent bring their own object settings. They are released
      // before the digest's settings take their place, and those are released in turn after the
      // creation.
      ObjLib_FreeExtParams(&param.objExtParams);
      err = RuveDod_CreateDigestObjExtParams(path, param.createFlags, -1, param.createType,
                                             nullptr, &param.objExtParams);
      if (RuveDod_IsSuccess(err)) {
         err = RuveDod_CreateChild(parent, &param, nullptr, nullptr);
      }
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not create child disk: %s (%d).\n", fn,
             RuveDod_Err2String(err), err);
      }
      ObjLib_FreeExtParams(&param.objExtParams);
   }
   Mem_Free(param.fileName);
   (void)RuveDod_Close(parent);
   // Tested after the cleanup, so the file name and the parent are released whether or not the
   // child was made.
   if (!RuveDod_IsSuccess(err)) {
      return DIGESTLIB_RUVEDODERROR;
   }
   err = RuveDod_Open(path, flags | RUVEDOD_OPEN_LOCK, nullptr, &digest->digestDisk);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: open of '%s' failed: %s (%d).\n", fn, path,
          RuveDod_Err2String(err), err);
      return DIGESTLIB_RUVEDODERROR;
   }
   DigestLibError result = DigestLibFileInitHeaderFromParent(digest, contentID);
   if (result == DIGESTLIB_SUCCESS) {
      // Mode 1: the inherited hashes describe the parent's data, so every chunk that the disk's
      // top link has allocated loses its hash bits as well as those marked in the journal.
      result = DigestLibFileProcessJournal(digest, 1);
      if (result != DIGESTLIB_SUCCESS) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not process journal for disk '%s'.\n", fn, path);
      }
   }
   if (result == DIGESTLIB_SUCCESS) {
      // The journal pass writes the header only when it found a run. This flush puts the new
      // content ID and first sector on disk in the other case too.
      result = DigestLibFileFlush(digest, 1, DIGEST_FLUSH_HEADER);
   }
   return result;
}

// Tells three cases apart: no digest named in the disk's database gives 0, a named and opened
// digest gives 1, and a named digest that is not open is an error.
RuveDodError RuveDod_HasDigestAndOpened(DiskHandle handle, uint8_t *hasDigest) {
   if (handle == nullptr || hasDigest == nullptr) {
      return RUVEDOD_INVAL;
   }
   *hasDigest = 0;
   char *name = nullptr;
   const RuveDodError err = RuveDodDBGet(handle, "digestFilename", 0, &name);
   // A lookup that succeeds without a name returns success with *hasDigest still 0; a failed
   // lookup returns its own error.
   if (!RuveDod_IsSuccess(err) || name == nullptr) {
      return err;
   }
   RuveDodError result = RUVEDOD_SUCCESS;
   if (handle->digest != nullptr) {
      *hasDigest = 1;
   } else {
      Log("RUVEDOD-LIB_DIGEST   : %s: could not open digest %s for disk  ...exiting.\n",
          "RuveDod_HasDigestAndOpened", name);
      result = RUVEDOD_INVAL;
   }
   Mem_Free(name);
   return result;
}

} // extern "C"
