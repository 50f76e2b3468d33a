/*
 * Operations on files and directories by name: existence, create, delete, rename, move, copy,
 * list. None of these retries; the retrying forms are in fileInt.h.
 */
#include "file/file.h"

#include <cerrno>

#include "base/utilMem.h"
#include "file/fileHooks.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileWin32Error.h"
#include "misc/text/err.h"
#include "misc/text/msgfmtId.h"
#include "platform/platformError.h"

namespace {

constexpr size_t kCopyChunk = 8192;
constexpr int kDirectoryMode = 0777;

/* Keeps the error state of the first failure of a sequence. */
class FirstError {
public:
   // Only the first call saves anything, so a failed close after a failed write does not hide the
   // cause.
   void Note() {
      if (!mSet) {
         mState = Platform_SaveErrorState();
         mSet = true;
      }
   }
   void Restore() const {
      if (mSet) {
         Platform_RestoreErrorState(&mState);
      }
   }

private:
   PlatformErrorState mState{};
   bool mSet = false;
};

} // namespace

extern "C" {

bool File_Exists(const char *pathName) {
   // Any result but success reads as false, so false does not prove that the name is free.
   return FileIO_Access(pathName, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

bool File_IsDirectory(const char *pathName) {
   FileAttributesRecord data;
   return FileAttributesRetry(pathName, 0, &data) == 0 && data.type == FILE_TYPE_DIRECTORY;
}

bool File_IsRegularFile(const char *pathName) {
   FileAttributesRecord data;
   return FileAttributesRetry(pathName, 0, &data) == 0 && data.type == FILE_TYPE_REGULAR;
}

bool File_CreateDirectory(const char *pathName) {
   int err = FileCreateDirectoryRetry(pathName, kDirectoryMode, 0);
   if (err == 0) {
      return true;
   }
   // An existing directory counts as success, so creating it twice is no error; a name taken by
   // something else gives ENOTDIR instead of EEXIST.
   if (err == EEXIST) {
      if (File_IsDirectory(pathName)) {
         return true;
      }
      Platform_SetLastError(FileWin32::ERROR_DIRECTORY);
      err = ENOTDIR;
   }
   // Assigned last, since the directory query above may itself change errno.
   errno = err;
   return false;
}

int File_Remove(const char *pathName) {
   int err = FileDeletionRetry(pathName, false, 0);
   errno = err;
   return err == 0 ? 0 : -1;
}

int File_RemoveIfPresent(const char *pathName) {
   int err = FileDeletionRetry(pathName, false, 0);
   errno = err;
   // A missing file is success, yet errno still holds ENOENT then, so callers must go by the
   // return value.
   return err == 0 || err == ENOENT ? 0 : -1;
}

int File_Rename(const char *oldName, const char *newName) {
   return File_RenameRetry(oldName, newName, 0);
}

// Tries a rename first; if that fails for whatever reason, such as names on different file
// systems, it copies over the target and removes the source. asRename may be null; it receives
// false both after a copy and when the move failed.
bool File_Move(const char *oldName, const char *newName, bool *asRename) {
   bool renamed = File_Rename(oldName, newName) == 0;
   bool moved = renamed;
   if (!renamed && File_Copy(oldName, newName, true)) {
      File_Remove(oldName);  // a source left behind does not undo the move
      moved = true;
   }
   if (moved) {
      // The failed rename before a copy, or a failed removal after it, may have left an error that
      // a completed move must not report.
      Platform_SetLastError(ERROR_SUCCESS);
   }
   if (asRename != nullptr) {
      *asRename = renamed;
   }
   return moved;
}

// Copies until src reports its end. Both descriptors are passed by value and stay open, so closing
// them remains the caller's task.
bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst) {
   char buf[kCopyChunk];
   for (;;) {
      size_t actual = 0;
      FileIOResult fretR = FileIO_Read(&src, buf, sizeof buf, &actual);
      if (fretR != FILEIO_SUCCESS && fretR != FILEIO_EOF) {
         FileAppendMessage(MSG_MAGIC "msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                           FileIO_ErrorMessageWithId(fretR));
         return false;
      }
      // Written before the end is checked, because the read that reports the end may also have
      // delivered bytes: if 10000 bytes arrive as 8192 and then 1808 with FILEIO_EOF, both parts
      // must go out.
      FileIOResult fretW = FileIO_Write(&dst, buf, actual, nullptr);
      if (fretW != FILEIO_SUCCESS) {
         FileAppendMessage(MSG_MAGIC
                           "msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                           FileIO_ErrorMessageWithId(fretW));
         return false;
      }
      if (fretR == FILEIO_EOF) {
         return true;
      }
   }
}

bool File_Copy(const char *srcName, const char *dstName, bool overwriteExisting) {
   FileIODescriptor src;
   FileIOResult fret = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN);
   if (fret != FILEIO_SUCCESS) {
      // Building the message may change the error state; the caller should see the one from the
      // failed open.
      PlatformErrorStateSaver keep;
      FileAppendMessage(MSG_MAGIC "msg.File.Copy.open.failure)"
                        "Unable to open the '%s' file for read access: %s.\n\n",
                        srcName, FileIO_ErrorMessageWithId(fret));
      return false;
   }

   FirstError first;
   bool success = false;
   FileIODescriptor dst;
   // Without overwriteExisting an existing target makes the open fail, and that branch does not
   // remove it, since this call did not create it.
   fret = FileIO_Open(&dst, dstName, FILEIO_OPEN_ACCESS_WRITE,
                      overwriteExisting ? FILEIO_ACTION_CREATE_TRUNCATE
                                        : FILEIO_ACTION_CREATE_NEW);
   if (fret != FILEIO_SUCCESS) {
      first.Note();
      FileAppendMessage(MSG_MAGIC "msg.File.CopyFromFdToName.create.failure)"
                        "Unable to create a new '%s' file: %s.\n\n",
                        dstName, FileIO_ErrorMessageWithId(fret));
   } else {
      success = File_CopyFromFdToFd(src, dst);
      if (!success) {
         first.Note();
      }
      // Closed after a failed copy too. A failed close fails the copy, because a write error may
      // surface only at this point.
      if (FileIO_Close(&dst) != FILEIO_SUCCESS) {
         first.Note();
         FileAppendMessage(MSG_MAGIC "msg.File.CopyFromFdToName.close.failure)"
                           "Unable to close the '%s' file: %s.\n\n",
                           dstName, Err_ErrorString(Platform_GetLastError()));
         success = false;
      }
      if (!success) {
         // Runs after the close, so that no incomplete target stays under the name.
         File_Remove(dstName);
      }
   }

   if (FileIO_Close(&src) != FILEIO_SUCCESS) {
      first.Note();
      FileAppendMessage(MSG_MAGIC "msg.File.Copy.close.failure)"
                        "Unable to close the '%s' file: %s.\n\n",
                        srcName, Err_ErrorString(Platform_GetLastError()));
      success = false;
   }
   // The closes, the removal and the messages may have replaced the error state; the caller gets
   // that of the first failed step.
   first.Restore();
   return success;
}

int64_t File_GetSizeByName(const char *pathName) {
   return pathName == nullptr ? -1 : FileIO_GetSizeByName(pathName);
}

int File_ListDirectory(const char *pathName, char ***ids) {
   return FileListDirectoryRetry(pathName, 0, ids);
}

void File_FreeNameList(char **ids, int count) {
   if (ids == nullptr) {
      return;
   }
   // Each name is its own allocation and goes before the array that points to it. A count of -1
   // skips the loop.
   for (int i = 0; i < count; i++) {
      Mem_Free(ids[i]);
   }
   Mem_Free(ids);
}

int File_GetMountInfo(const char * /* pathName */, char ** /* fsType */, uint32_t * /* version */,
                      char ** /* remoteIP */, char ** /* remoteMountPoint */,
                      char ** /* localMountPoint */) {
   // The outputs are left unwritten, so a caller must not read them after this result.
   return -1;
}

bool File_SupportsMandatoryLock(const char * /* pathName */) {
   // This makes FileIOResolveLockBits turn FILEIO_OPEN_LOCKED into the advisory lock; the
   // mandatory one is refused by FileIO_Lock.
   return false;
}

}
