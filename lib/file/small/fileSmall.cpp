/*
 * The small-file reader and the atomic small-file writer of fileSmall.h.
 */
#include "file/small/fileSmall.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

/* Syncs the directory that holds path; a failure is not the caller's. */
void SyncDirectoryOf(const std::string &path)
{
   // The saver covers the whole function, because the open, sync and close here run after the
   // replacement has already succeeded and may each overwrite the caller's error state.
   PlatformErrorStateSaver saver;
   size_t slash = path.rfind('/');
   // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a". Without the middle case "/f" would give
   // an empty name, which cannot be opened.
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
   int fd = Platform_Open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
   if (fd >= 0) {
      Platform_Fsync(fd);
      Platform_Close(fd);
   }
}

} // namespace

extern "C" uint32_t
File_ReadSmall(const char *path, size_t maxBytes, uint8_t **data, size_t *length)
{
   bool openFailed;
   return File_ReadSmallOpen(path, maxBytes, data, length, &openFailed);
}

extern "C" uint32_t
File_ReadSmallOpen(const char *path, size_t maxBytes, uint8_t **data, size_t *length,
                   bool *openFailed)
{
   *data = nullptr;
   *length = 0;

   int fd = Platform_Open(path, O_RDONLY, 0);
   *openFailed = fd < 0;
   if (fd < 0) {
      return Platform_GetLastError();
   }

   // Starting small keeps a huge limit from costing a huge buffer. The spare byte is for the NUL,
   // so a limit of 0 still allocates one byte and skips the loop.
   size_t capacity = maxBytes < 4096 ? maxBytes : 4096;
   uint8_t *buf = static_cast<uint8_t *>(Mem_MallocOrPanic(capacity + 1));
   size_t used = 0;
   uint32_t error = 0;

   while (used < maxBytes) {
      if (used == capacity) {
         // Comparing with half the limit keeps the doubling from overflowing or passing it: a
         // limit of 10000 goes 4096, 8192, 10000. The buffer always grows here, so the read below
         // never asks for 0 bytes and a result of 0 means end of file.
         capacity = capacity < maxBytes / 2 ? capacity * 2 : maxBytes;
         buf = static_cast<uint8_t *>(Mem_ReallocOrPanic(buf, capacity + 1));
      }
      ssize_t n = Platform_Read(fd, buf + used, capacity - used);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         error = Platform_GetLastError();
         break;
      }
      if (n == 0) {
         break;
      }
      used += static_cast<size_t>(n);
   }

   {
      PlatformErrorStateSaver saver;
      Platform_Close(fd);
   }
   if (error != 0) {
      PlatformErrorStateSaver saver;
      Mem_Free(buf);
      return error;
   }
   buf[used] = 0;
   *data = buf;
   *length = used;
   return 0;
}

extern "C" uint32_t
File_ReadSmallWhole(const char *path, size_t maxBytes, uint8_t **data, size_t *length)
{
   /* One byte past the limit tells a file of exactly maxBytes from a larger one. */
   size_t limit = maxBytes < SIZE_MAX - 1 ? maxBytes + 1 : maxBytes;
   // With maxBytes 10 up to 11 bytes are read, and a length of 11 means too large. The limit stays
   // below SIZE_MAX because the reader adds one more byte for the NUL.
   uint32_t error = File_ReadSmall(path, limit, data, length);
   if (error == 0 && *length > maxBytes) {
      Mem_Free(*data);
      *data = nullptr;
      *length = 0;
      error = ERROR_FILE_TOO_LARGE;
      // No system call failed here, so the last error must be set by hand to match the returned
      // one.
      Platform_SetLastError(error);
   }
   return error;
}

extern "C" uint32_t
File_WriteSmallAtomic(const char *path, const char *temporary, const void *data, size_t length,
                      FileSmallWriteStep *failed)
{
   // Shared by all threads of the process; together with the process id it gives each call its own
   // generated name.
   static std::atomic<unsigned> counter{0};
   std::string target = path;
   std::string temp = temporary != nullptr
                         ? std::string(temporary)
                         : target + ".tmp." + std::to_string(Platform_Getpid()) + "." +
                              std::to_string(counter.fetch_add(1));
   FileSmallWriteStep step = FILE_SMALL_WRITE_TEMPORARY;
   uint32_t error = 0;

   // A generated name must be new, so an existing file there fails the open and is left untouched.
   int flags = O_WRONLY | O_CREAT | (temporary != nullptr ? O_TRUNC : O_EXCL);
   int fd = Platform_Open(temp.c_str(), flags, 0666);
   if (fd < 0) {
      error = Platform_GetLastError();
   } else {
      const char *bytes = static_cast<const char *>(data);
      size_t done = 0;
      while (error == 0 && done < length) {
         ssize_t n = Platform_Write(fd, bytes + done, length - done);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         // A write of 0 bytes sets no errno and would repeat forever, so it counts as a full disk.
         if (n <= 0) {
            error = n < 0 ? Platform_GetLastError() : ERROR_DISK_FULL;
            break;
         }
         done += static_cast<size_t>(n);
      }
      /* Synced before the rename: a rename is durable only once the renamed data is. */
      if (error == 0 && Platform_Fsync(fd) != 0) {
         error = Platform_GetLastError();
      }
      // Closed even after an error, to release the descriptor; the earlier error is the one
      // reported.
      if (Platform_Close(fd) != 0 && error == 0) {
         error = Platform_GetLastError();
      }
      if (error != 0) {
         PlatformErrorStateSaver saver;
         Platform_Unlink(temp.c_str());
      }
   }
   if (error == 0) {
      step = FILE_SMALL_WRITE_RENAME;
      if (Platform_Rename(temp.c_str(), path) != 0) {
         error = Platform_GetLastError();
         if (temporary == nullptr) {
            PlatformErrorStateSaver saver;
            Platform_Unlink(temp.c_str());
         }
      } else {
         step = FILE_SMALL_WRITE_DONE;
         SyncDirectoryOf(target);
      }
   }
   if (failed != nullptr) {
      *failed = step;
   }
   return error;
}
