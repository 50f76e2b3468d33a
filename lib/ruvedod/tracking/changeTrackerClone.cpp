/*
 * A tracker for a cloned or renamed disk: the file copied (1 MiB at a time) or moved to the
 * destination disk's change-tracking name. A mirror of the source's file, when one is present,
 * is moved into place instead of copying. Whatever this code creates it deletes again when a
 * later step fails.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "ruvedod/tracking/changeTrackerInt.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"

namespace {

// A body holds four bytes per block, so a 2.5 MiB file goes through one buffer of this size in
// three rounds: 1,048,576, 1,048,576 and 524,288 bytes.
const uint32_t kCopyChunk = 1024 * 1024;

// Only logs. The leftover is still there afterwards, and the create or move that follows has to
// deal with it.
void NoteClobber(const char *function, const char *path) {
   if (File_Exists(path)) {
      Log(CTK_LOG_PREFIX "%s: clobbering leftover CTK file %s\n", function, path);
   }
}

} // namespace

extern "C" {

// The destination must exist already, because it is opened and not created here. The source stays
// open and belongs to the caller. After CTK_IO the destination may hold part of the data, and
// removing it is left to the caller.
uint32_t ChangeTrackerCopyCtkFdToFile(FileIODescriptor *src, const char *destPath) {
   const char *fn = "ChangeTrackerCopyCtkFdToFile";
   FileIODescriptor dst;
   FileIO_Invalidate(&dst);
   FileIOResult r = FileIO_Open(&dst, destPath, FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_OPEN);
   if (r != FILEIO_SUCCESS) {
      Log(CTK_LOG_PREFIX "%s: Failed to open CTK file %s: %s.\n", fn, destPath,
          FileIO_MsgError(r));
      return CTK_NOTOPEN;
   }
   /* The library's allocations never fail, so the "Failed to allocate memory" case is gone. */
   uint8_t *buf = static_cast<uint8_t *>(Mem_MallocOrPanic(kCopyChunk));
   // The size is read once and bounds the whole loop. An empty source copies nothing and returns
   // CTK_OK, which leaves the judgement of the file to the open that follows.
   const int64_t size = FileIO_GetSize(src);
   uint32_t err = size < 0 ? CTK_IO : CTK_OK;
   if (size < 0) {
      Log(CTK_LOG_PREFIX "%s: Read error: %s.\n", fn, FileIO_MsgError(FILEIO_GENERIC));
   }
   for (uint64_t off = 0; err == CTK_OK && off < static_cast<uint64_t>(size);) {
      const uint64_t left = static_cast<uint64_t>(size) - off;
      // The comparison is made in 64 bits before the narrowing, so a remainder above 4 GiB gives a
      // full chunk and not a truncated length.
      const uint32_t n = left < kCopyChunk ? static_cast<uint32_t>(left) : kCopyChunk;
      r = FileIO_Pread(src, buf, n, off);
      if (r != FILEIO_SUCCESS) {
         Log(CTK_LOG_PREFIX "%s: Read error: %s.\n", fn, FileIO_MsgError(r));
         err = CTK_IO;
         break;
      }
      r = FileIO_Pwrite(&dst, buf, n, off);
      if (r != FILEIO_SUCCESS) {
         Log(CTK_LOG_PREFIX "%s: Write error: %s.\n", fn, FileIO_MsgError(r));
         err = CTK_IO;
         break;
      }
      off += n;
   }
   Mem_Free(buf);
   // Runs after read and write errors too, so the descriptor does not leak. A failed close alone
   // turns the copy into CTK_IO, since written data may not have reached the file, but it never
   // hides an earlier error.
   r = FileIO_Close(&dst);
   if (r != FILEIO_SUCCESS && err == CTK_OK) {
      Log(CTK_LOG_PREFIX "%s: Failed to close CTK file %s: %s.\n", fn, destPath,
          FileIO_MsgError(r));
      err = CTK_IO;
   }
   return err;
}

// The source descriptor is only read and is not closed here. The header is copied with the body,
// so the new file starts with the source's change UUID and stamps before ChangeTrackerOpen checks
// it against the capacity.
uint32_t ChangeTrackerCloneFD(FileIODescriptor *src, uint64_t capacity, uint64_t blockSize,
                              const char *destDiskPath, ChangeTracker **out) {
   const char *fn = "ChangeTrackerCloneFD";
   (void)blockSize;  /* the copy keeps the source's block size */
   *out = nullptr;
   char *dest = ChangeTracker_FileName(destDiskPath);
   NoteClobber(fn, dest);
   uint32_t err = CTK_OK;
   bool created = false;
   if (src == nullptr || !FileIO_IsValid(src)) {
      Log(CTK_LOG_PREFIX "%s: invalid source CTK file descriptor.\n", fn);
      err = CTK_INVALID;
   } else if (!RuveDod_IsSuccess(RuveDodCreateObjectWithPermHint(dest, destDiskPath))) {
      Log(CTK_LOG_PREFIX "%s: Failed to create CTK file %s.\n", fn, dest);
      err = CTK_NOTOPEN;
   } else {
      // Set only once the create has succeeded, so that the cleanup below cannot delete a file
      // this call did not make, such as a leftover that blocked the create.
      created = true;
      err = ChangeTrackerCopyCtkFdToFile(src, dest);
      if (err != CTK_OK) {
         Log(CTK_LOG_PREFIX "%s: Failed to copy to CTK file %s.\n", fn, dest);
      } else {
         err = ChangeTrackerOpen(dest, destDiskPath, 0, capacity, false, out);
      }
   }
   // Covers a failed copy as well as a failed open, so a half-filled file is not left under the
   // name where the destination disk's tracker would look for it.
   if (err != CTK_OK && created) {
      (void)File_RemoveIfPresent(dest);
   }
   Mem_Free(dest);
   return err;
}

// Returns CTK_INVALID when there is no mirror. The move uses the mirror up, so a later clone of
// the same source finds none and has to copy the file itself.
uint32_t ChangeTrackerCloneMirrorToCtk(const char *srcCtkPath, uint64_t capacity,
                                       const char *destDiskPath, ChangeTracker **out) {
   const char *fn = "ChangeTrackerCloneMirrorToCtk";
   *out = nullptr;
   char *mirror = ChangeTrackerMakeFileName(srcCtkPath, "mirror");
   if (!File_Exists(mirror)) {
      Mem_Free(mirror);
      return CTK_INVALID;
   }
   char *dest = ChangeTracker_FileName(destDiskPath);
   Log(CTK_LOG_PREFIX ":%s: Clone CTK file '%s' using the mirror file '%s'.\n", fn, srcCtkPath,
       mirror);
   uint32_t err = CTK_OK;
   if (!File_Move(mirror, dest, nullptr)) {
      Log(CTK_LOG_PREFIX "%s: Failed to move CTK mirror file %s -> %s.\n", fn, mirror, dest);
      err = CTK_RENAME;
   } else {
      err = ChangeTrackerOpen(dest, destDiskPath, 0, capacity, false, out);
   }
   Mem_Free(mirror);
   Mem_Free(dest);
   return err;
}

// The source tracker stays open and usable. With an invalid descriptor the flush is skipped and
// ChangeTrackerCloneFD refuses the call with CTK_INVALID.
uint32_t ChangeTracker_Clone(ChangeTracker *tracker, const char *destDiskPath,
                             ChangeTracker **out) {
   if (tracker == nullptr || destDiskPath == nullptr || out == nullptr) {
      return CTK_INVALID;
   }
   Log(CTK_LOG_PREFIX ":%s: Clone CTK file '%s'.\n", "ChangeTracker_Clone",
       tracker->path != nullptr ? tracker->path : "");
   // Blocks marked since the last flush exist only in the epoch bitmaps. Copying without this
   // flush would give a clone that under-reports, which is also why a failed flush ends the call.
   // It is non-final because the source goes on tracking in a fresh epoch.
   if (!tracker->readOnly && tracker->path != nullptr && FileIO_IsValid(&tracker->fd)) {
      const uint32_t err = ChangeTrackerFlush(tracker, false);
      if (err != CTK_OK) {
         return err;
      }
   }
   return ChangeTrackerCloneFD(&tracker->fd, tracker->capacity, tracker->blockSize,
                               destDiskPath, out);
}

uint32_t ChangeTracker_CloneFile(const char *srcCtkPath, uint64_t capacity, uint64_t blockSize,
                                 const char *destDiskPath, ChangeTracker **out) {
   const char *fn = "ChangeTracker_CloneFile";
   if (out == nullptr || destDiskPath == nullptr) {
      return CTK_INVALID;
   }
   *out = nullptr;
   if (srcCtkPath == nullptr) {
      Log(CTK_LOG_PREFIX "%s: No CTK file name specified.\n", fn);
      return CTK_INVALID;
   }
   Log(CTK_LOG_PREFIX ":%s: Clone CTK file '%s'.\n", fn, srcCtkPath);
   char *mirror = ChangeTrackerMakeFileName(srcCtkPath, "mirror");
   // Decides between moving and copying. The name is freed straight away, as
   // ChangeTrackerCloneMirrorToCtk builds it again.
   const bool haveMirror = File_Exists(mirror);
   Mem_Free(mirror);
   if (haveMirror) {
      return ChangeTrackerCloneMirrorToCtk(srcCtkPath, capacity, destDiskPath, out);
   }
   FileIODescriptor src;
   FileIO_Invalidate(&src);
   // A failed open is logged but does not return here: the descriptor was invalidated beforehand,
   // and ChangeTrackerCloneFD turns an invalid one into CTK_INVALID.
   if (FileIO_Open(&src, srcCtkPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED,
                   FILEIO_ACTION_OPEN) != FILEIO_SUCCESS) {
      Log(CTK_LOG_PREFIX "%s: Failed to open source CTK file %s.\n", fn, srcCtkPath);
   }
   const uint32_t err = ChangeTrackerCloneFD(&src, capacity, blockSize, destDiskPath, out);
   if (FileIO_IsValid(&src)) {
      FileIO_Close(&src);
   }
   return err;
}

// A null or memory-only tracker has no file to move and succeeds, even with a null new path,
// because that check comes second.
uint32_t ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath) {
   if (tracker == nullptr || tracker->path == nullptr) {
      return CTK_OK;
   }
   if (newDiskPath == nullptr) {
      return CTK_INVALID;
   }
   char *newName = ChangeTracker_FileName(newDiskPath);
   NoteClobber("ChangeTracker_Rename", newName);
   uint32_t err = CTK_OK;
   // The file is closed for the move and reopened only if it was open before. If the close fails,
   // the move is skipped.
   const bool wasOpen = FileIO_IsValid(&tracker->fd);
   if (wasOpen && FileIO_Close(&tracker->fd) != FILEIO_SUCCESS) {
      err = CTK_RENAME;
   }
   if (err == CTK_OK) {
      if (File_Move(tracker->path, newName, nullptr)) {
         Mem_Free(tracker->path);
         // The tracker takes over the string, and clearing newName keeps the free at the end from
         // releasing it. After a failure that free releases the unused name instead.
         tracker->path = newName;
         newName = nullptr;
      } else {
         err = CTK_RENAME;
      }
   }
   // The reopen uses tracker->path, which is the new name after a successful move and the old one
   // otherwise, so it is also tried when the move failed. CTK_RENAME can therefore also mean that
   // the file has moved but could not be reopened.
   if (wasOpen && ChangeTrackerOpenFile(tracker) != FILEIO_SUCCESS && err == CTK_OK) {
      err = CTK_RENAME;
   }
   Mem_Free(newName);
   return err;
}

} // extern "C"
