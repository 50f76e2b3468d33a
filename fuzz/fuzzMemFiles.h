/*
 * Files in memory for fuzz targets whose readers take files: the platform table's file entries
 * are replaced so that every path under FuzzMemFiles::kRoot is a file or directory held in a
 * map, and every other path still reaches the real system. An execution then costs no file
 * system work at all: no page cache, no directory updates, and a sync is free, which is what
 * keeps the disk-format targets at thousands of executions a second instead of dozens.
 *
 * What the layer models is what the disk library relies on: open with create, exclusive
 * create and truncate; reads and writes at offsets and at the position, short at the end of
 * the file; sizes that grow on write and change on truncate; stat of files and directories
 * with a stable inode; rename, link, unlink, mkdir and rmdir; share-mode locks that always
 * succeed (a fuzz process is the only user of its files); directory listings. Descriptors of memory files start at kFirstFd, far
 * above any real descriptor, so the two never mix.
 *
 * Reset() forgets every file between two executions; a descriptor still open at that point is
 * a handle the library leaked, and the target stops on it like on any other leak.
 */
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platformSyscall.h"

namespace FuzzMemFiles {

// Routes the platform table's file calls into one process-wide State, or on to the standard
// function when the path or descriptor is not a memory one. Paths are normalized first, and the
// result is the key of the file and directory maps; an open adds a numbered descriptor that shares
// ownership of the File. Reads and writes, whether positioned or not, come together in Transfer,
// which moves bytes through the File's pages. A target calls Install once, fills files with Create
// or Put, runs the library, and calls Reset after everything has been closed.
inline constexpr const char kRoot[] = "/gza-fuzz-mem";
// The number alone tells a memory descriptor from a real one, so a closed or unknown number in
// this range gets EBADF here and is not passed to the system.
inline constexpr int kFirstFd = 1 << 20;

/*
 * A file's bytes in 4 KiB pages, only those ever written: images of many megabytes that are
 * mostly zeros cost what their data cost, not their size.
 */
struct File {
   // The key in pages is offset / kPage, so byte 5000 lies in page 1 at 904. A page missing from
   // the map stands for 4096 zeros.
   static constexpr uint64_t kPage = 4096;

   uint64_t size = 0;
   std::map<uint64_t, std::unique_ptr<uint8_t[]>> pages;
   ino_t inode = 0;
   nlink_t links = 1;

   /* Bytes from offset up to the end of the file; returns how many. */
   uint64_t Read(uint64_t offset, void *out, uint64_t n) const
   {
      // The test against size comes first because size - offset is unsigned and would wrap for an
      // offset past the end. There the read gives 0 bytes.
      n = offset >= size ? 0 : std::min(n, size - offset);
      uint8_t *to = static_cast<uint8_t *>(out);
      for (uint64_t done = 0; done < n;) {
         const uint64_t at = offset + done;
         // A piece stops at the page boundary or at the end of the request. Reading 4000 bytes at
         // 5000 takes 3192 from page 1 (904 to its end), then 808 from the start of page 2.
         const uint64_t piece = std::min(n - done, kPage - at % kPage);
         auto page = pages.find(at / kPage);
         if (page == pages.end()) {
            memset(to + done, 0, piece);
         } else {
            memcpy(to + done, page->second.get() + at % kPage, piece);
         }
         done += piece;
      }
      return n;
   }

   /* Bytes at offset, the file growing to hold them. */
   void Write(uint64_t offset, const void *in, uint64_t n)
   {
      // Without this return, an empty write past the end would still grow the file through the max
      // below: 0 bytes at 100 would turn a size of 10 into 100.
      if (n == 0) {
         return;
      }
      const uint8_t *from = static_cast<const uint8_t *>(in);
      for (uint64_t done = 0; done < n;) {
         const uint64_t at = offset + done;
         const uint64_t piece = std::min(n - done, kPage - at % kPage);
         std::unique_ptr<uint8_t[]> &page = pages[at / kPage];
         if (page == nullptr) {
            // The trailing parentheses zero the new page, so the bytes around the piece written
            // read as zeros, just as they did while the page was missing.
            page.reset(new uint8_t[kPage]());
         }
         memcpy(page.get() + at % kPage, from + done, piece);
         done += piece;
      }
      size = std::max(size, offset + n);
   }

   /* A new size; what a shrink cuts off reads as zeros if the file grows again. */
   void Resize(uint64_t length)
   {
      if (length < size) {
         // Rounding up keeps the page that is cut in the middle. For a length of 5000 the first
         // page erased is 2, and page 1 keeps its first 904 bytes while the remaining 3192 are
         // cleared below. For a length of 4096 page 1 goes too and no tail is left to clear.
         pages.erase(pages.lower_bound((length + kPage - 1) / kPage), pages.end());
         if (length % kPage != 0) {
            auto page = pages.find(length / kPage);
            if (page != pages.end()) {
               memset(page->second.get() + length % kPage, 0, kPage - length % kPage);
            }
         }
      }
      // Growing changes only the size. No page is made, and Read fills the gap with zeros.
      size = length;
   }
};

// One open of a file or directory. Holding the File by shared pointer keeps its bytes alive after
// an unlink, or after a rename or Create puts another file under the name, until the descriptor is
// closed. The flags are those given to open, and Data checks access against them on later calls.
struct Descriptor {
   std::shared_ptr<File> file;  /* NULL for a directory */
   std::string path;
   int flags;
   off_t position;
};

// Keys of files and directories are absolute paths as Normal gives them; a lookup with any other
// spelling would miss. Two names made by Link map to the same File, so a write through one shows
// through the other.
struct State {
   std::map<std::string, std::shared_ptr<File>> files;
   std::set<std::string> directories;
   std::map<int, Descriptor> descriptors;
   int nextFd = kFirstFd;
   ino_t nextInode = 1;
};

// The static inside an inline function is a single object for the whole program, even when several
// sources include this header, and it is built on first use.
inline State &
Memory()
{
   static State state;
   return state;
}

/* The path without "." parts, repeated or trailing slashes, and with ".." applied. */
inline std::string
Normal(const char *path)
{
   // Works on the text alone, with no lookup of whether the parts exist:
   // "/gza-fuzz-mem//a/./b/../c/" becomes "/gza-fuzz-mem/a/c". A relative path would come out with
   // a leading slash, so Mine turns those away before calling this.
   std::vector<std::string> parts;
   const std::string text = path;
   // The bound includes text.size() so that a path ending in a slash gives one last empty part,
   // which is skipped. After the last part, at is text.size() + 1 and the loop ends.
   for (size_t at = 0; at <= text.size();) {
      size_t slash = text.find('/', at);
      if (slash == std::string::npos) {
         slash = text.size();
      }
      const std::string part = text.substr(at, slash - at);
      if (part == "..") {
         // A ".." at the top has nothing to remove and is dropped, so "/.." stays "/".
         if (!parts.empty()) {
            parts.pop_back();
         }
      } else if (!part.empty() && part != ".") {
         parts.push_back(part);
      }
      at = slash + 1;
   }
   std::string out;
   for (const std::string &part : parts) {
      out += "/" + part;
   }
   return out.empty() ? "/" : out;
}

// Decides by the normalized path, so "/gza-fuzz-mem/../etc" goes to the real system. The character
// after the root must be a slash or the end; otherwise "/gza-fuzz-memory" would count as a memory
// path. NULL and relative paths are left to the standard function.
inline bool
Mine(const char *path)
{
   if (path == nullptr || path[0] != '/') {
      return false;
   }
   const std::string normal = Normal(path);
   const size_t n = sizeof kRoot - 1;
   return normal.compare(0, n, kRoot) == 0 && (normal.size() == n || normal[n] == '/');
}

inline bool
MineFd(int fd)
{
   return fd >= kFirstFd;
}

// Expects a path from Normal, which begins with a slash, so the search finds one.
// "/gza-fuzz-mem/a" gives "/gza-fuzz-mem".
inline std::string
Parent(const std::string &path)
{
   const size_t slash = path.rfind('/');
   return slash == 0 ? "/" : path.substr(0, slash);
}

// Sets errno and hands back the failure value in one expression, so it fits in a return or a
// conditional. T comes from the result argument, hence the casts of nullptr and the ssize_t{-1} at
// the calls.
template <typename T>
T
Fail(int error, T result)
{
   errno = error;
   return result;
}

// The pointer goes into the map's node, which stays put while other descriptors are added or
// removed. It is valid until this fd is closed.
inline Descriptor *
Find(int fd)
{
   auto it = Memory().descriptors.find(fd);
   return it == Memory().descriptors.end() ? nullptr : &it->second;
}

inline std::shared_ptr<File>
Lookup(const std::string &path)
{
   auto it = Memory().files.find(path);
   return it == Memory().files.end() ? nullptr : it->second;
}

// The root is a directory without being in the set, so it is there before any mkdir and is still
// there after Reset clears the set.
inline bool
IsDirectory(const std::string &path)
{
   return path == kRoot || Memory().directories.count(path) != 0;
}

inline int
Open(const char *path, int flags, mode_t mode)
{
   static const auto standard = Platform_SyscallStandard<PlatformOpenFn>("open");
   if (!Mine(path)) {
      return standard(path, flags, mode);
   }
   State &m = Memory();
   const std::string name = Normal(path);
   std::shared_ptr<File> file = Lookup(name);
   // A directory opens only for reading and without O_CREAT. Its descriptor gets a null file,
   // because the same name is not in the files map.
   if (IsDirectory(name)) {
      if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0) {
         return Fail(EISDIR, -1);
      }
   } else if (file == nullptr) {
      if ((flags & O_CREAT) == 0 || (flags & O_DIRECTORY) != 0) {
         return Fail(ENOENT, -1);
      }
      // The parent directory must already exist, as on a real file system; nothing is made on the
      // way.
      if (!IsDirectory(Parent(name))) {
         return Fail(ENOENT, -1);
      }
      file = std::make_shared<File>();
      file->inode = m.nextInode++;
      m.files[name] = file;
   } else if ((flags & O_DIRECTORY) != 0) {
      return Fail(ENOTDIR, -1);
   } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      // This branch stands before the truncation, so an exclusive create that meets an existing
      // file fails and leaves its bytes alone, even with O_TRUNC given.
      return Fail(EEXIST, -1);
   } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
      file->Resize(0);
   }
   // Numbers are not reused within an execution, so a use after close fails with EBADF instead of
   // reaching a file opened later.
   const int fd = m.nextFd++;
   m.descriptors[fd] = Descriptor{file, name, flags, 0};
   return fd;
}

inline int
Close(int fd)
{
   static const auto standard = Platform_SyscallStandard<PlatformCloseFn>("close");
   if (!MineFd(fd)) {
      return standard(fd);
   }
   // Erasing the descriptor drops its share of the File. If the name is gone too and no other
   // descriptor holds it, the pages are freed here.
   return Memory().descriptors.erase(fd) == 1 ? 0 : Fail(EBADF, -1);
}

/* The file of a descriptor open for the access asked; NULL with errno set. */
inline File *
Data(int fd, bool write)
{
   Descriptor *d = Find(fd);
   if (d == nullptr || (d->flags & O_PATH) != 0) {
      return Fail(EBADF, static_cast<File *>(nullptr));
   }
   if (d->file == nullptr) {
      return Fail(EISDIR, static_cast<File *>(nullptr));
   }
   const int access = d->flags & O_ACCMODE;
   // O_RDWR passes both ways. A write on a read-only descriptor, or a read on a write-only one,
   // gives EBADF as the real calls do.
   if (write ? access == O_RDONLY : access == O_WRONLY) {
      return Fail(EBADF, static_cast<File *>(nullptr));
   }
   return d->file.get();
}

// Moves the buffers one after another from offset and returns the bytes moved in total. The caller
// has already had Data check the access.
inline ssize_t
Transfer(File *file, const struct iovec *iov, int count, off_t offset, bool write)
{
   if (offset < 0 || count < 0) {
      return Fail(EINVAL, ssize_t{-1});
   }
   uint64_t total = 0;
   for (int i = 0; i < count; i++) {
      total += iov[i].iov_len;
   }
   /* A memory file has the size limit of a small file system: a fault, not an abort. */
   constexpr uint64_t kLimit = uint64_t{1} << 32;
   // The whole request is measured before the first byte moves, so a write over the limit changes
   // nothing. One that ends exactly at 4 GiB is still allowed.
   if (write && static_cast<uint64_t>(offset) + total > kLimit) {
      return Fail(EFBIG, ssize_t{-1});
   }
   uint64_t done = 0;
   for (int i = 0; i < count; i++) {
      const uint64_t at = static_cast<uint64_t>(offset) + done;
      uint64_t n = iov[i].iov_len;
      if (write) {
         file->Write(at, iov[i].iov_base, n);
      } else {
         n = file->Read(at, iov[i].iov_base, n);
      }
      done += n;
      // Only a read can come up short, at the end of the file; later buffers are then left
      // untouched. With two buffers of 100 bytes and a file of 150, the read gives 100, then 50,
      // and returns 150.
      if (n < iov[i].iov_len) {
         break;
      }
   }
   return static_cast<ssize_t>(done);
}

inline ssize_t
Preadv(int fd, const struct iovec *iov, int count, off_t offset)
{
   static const auto standard = Platform_SyscallStandard<PlatformPreadvFn>("preadv");
   if (!MineFd(fd)) {
      return standard(fd, iov, count, offset);
   }
   File *file = Data(fd, false);
   return file == nullptr ? -1 : Transfer(file, iov, count, offset, false);
}

inline ssize_t
Pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   static const auto standard = Platform_SyscallStandard<PlatformPwritevFn>("pwritev");
   if (!MineFd(fd)) {
      return standard(fd, iov, count, offset);
   }
   File *file = Data(fd, true);
   return file == nullptr ? -1 : Transfer(file, iov, count, offset, true);
}

inline ssize_t
Pread(int fd, void *buffer, size_t count, off_t offset)
{
   static const auto standard = Platform_SyscallStandard<PlatformPreadFn>("pread");
   if (!MineFd(fd)) {
      return standard(fd, buffer, count, offset);
   }
   const struct iovec one = {buffer, count};
   return Preadv(fd, &one, 1, offset);
}

inline ssize_t
Pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
   static const auto standard = Platform_SyscallStandard<PlatformPwriteFn>("pwrite");
   if (!MineFd(fd)) {
      return standard(fd, buffer, count, offset);
   }
   // An iovec has no const base, hence the cast. Transfer only reads from the buffer when write is
   // true.
   const struct iovec one = {const_cast<void *>(buffer), count};
   return Pwritev(fd, &one, 1, offset);
}

/* A transfer at the descriptor's position, which moves by what was transferred. */
inline ssize_t
AtPosition(int fd, const void *buffer, size_t count, bool write)
{
   Descriptor *d = Find(fd);
   if (d == nullptr) {
      return Fail(EBADF, ssize_t{-1});
   }
   // Append mode moves the position to the current end before each write, so data that other
   // descriptors have added is not overwritten. A directory has no size to take and is left for
   // Pwrite to refuse.
   if (write && (d->flags & O_APPEND) != 0 && d->file != nullptr) {
      d->position = static_cast<off_t>(d->file->size);
   }
   const ssize_t n = write ? Pwrite(fd, buffer, count, d->position)
                           : Pread(fd, const_cast<void *>(buffer), count, d->position);
   // A failed transfer, or one of 0 bytes, leaves the position where it was.
   if (n > 0) {
      d->position += n;
   }
   return n;
}

inline ssize_t
Read(int fd, void *buffer, size_t count)
{
   static const auto standard = Platform_SyscallStandard<PlatformReadFn>("read");
   return MineFd(fd) ? AtPosition(fd, buffer, count, false) : standard(fd, buffer, count);
}

inline ssize_t
Write(int fd, const void *buffer, size_t count)
{
   static const auto standard = Platform_SyscallStandard<PlatformWriteFn>("write");
   return MineFd(fd) ? AtPosition(fd, buffer, count, true) : standard(fd, buffer, count);
}

inline off_t
Lseek(int fd, off_t offset, int whence)
{
   static const auto standard = Platform_SyscallStandard<PlatformLseekFn>("lseek");
   if (!MineFd(fd)) {
      return standard(fd, offset, whence);
   }
   Descriptor *d = Find(fd);
   if (d == nullptr) {
      return Fail(EBADF, off_t{-1});
   }
   const off_t size = d->file != nullptr ? static_cast<off_t>(d->file->size) : 0;
   const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d->position : size;
   // An unknown whence has fallen through to the file size above and is refused here. In a file of
   // 100 bytes, SEEK_END with -30 gives 70 and with -101 fails. A position past the end is
   // allowed; a later write there leaves a gap that reads as zeros.
   if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) {
      return Fail(EINVAL, off_t{-1});
   }
   d->position = base + offset;
   return d->position;
}

/* Syncs of memory files have nothing to do. */
inline int
Fsync(int fd)
{
   static const auto standard = Platform_SyscallStandard<PlatformFsyncFn>("fsync");
   return !MineFd(fd) ? standard(fd) : Find(fd) != nullptr ? 0 : Fail(EBADF, -1);
}

inline int
Fdatasync(int fd)
{
   static const auto standard = Platform_SyscallStandard<PlatformFdatasyncFn>("fdatasync");
   return !MineFd(fd) ? standard(fd) : Find(fd) != nullptr ? 0 : Fail(EBADF, -1);
}

// Serves both Ftruncate, which may shrink, and PosixFallocate, which may not. With onlyGrow a
// length at or below the present size succeeds and changes nothing. The limit is the 4 GiB that
// Transfer sets for writes.
inline int
Resize(int fd, uint64_t length, bool onlyGrow)
{
   File *file = Data(fd, true);
   if (file == nullptr) {
      return -1;
   }
   if (length > (uint64_t{1} << 32)) {
      return Fail(EFBIG, -1);
   }
   if (!onlyGrow || length > file->size) {
      file->Resize(length);
   }
   return 0;
}

inline int
Ftruncate(int fd, off_t length)
{
   static const auto standard = Platform_SyscallStandard<PlatformFtruncateFn>("ftruncate");
   if (!MineFd(fd)) {
      return standard(fd, length);
   }
   return length < 0 ? Fail(EINVAL, -1) : Resize(fd, static_cast<uint64_t>(length), false);
}

inline int
PosixFallocate(int fd, off_t offset, off_t length)
{
   static const auto standard =
      Platform_SyscallStandard<PlatformPosixFallocateFn>("posix_fallocate");
   if (!MineFd(fd)) {
      return standard(fd, offset, length);
   }
   if (offset < 0 || length <= 0) {
      return EINVAL;
   }
   // posix_fallocate returns the error number itself, not -1, so the errno that Resize set becomes
   // the result. Offset 4096 with length 4096 asks for a size of at least 8192; only the size
   // grows, no pages are made.
   return Resize(fd, static_cast<uint64_t>(offset) + static_cast<uint64_t>(length), true) == 0
             ? 0
             : errno;
}

// A null file means a directory, and all directories report the same inode. Files keep the inode
// given at creation through renames and links, so it can be used to tell whether two paths are one
// file.
inline void
Fill(struct stat *st, const std::shared_ptr<File> &file)
{
   *st = {};
   st->st_dev = 0x6d656d;
   st->st_blksize = 4096;
   st->st_uid = geteuid();
   st->st_gid = getegid();
   if (file == nullptr) {
      st->st_mode = S_IFDIR | 0700;
      st->st_nlink = 2;
      st->st_ino = 0x7fffffff;
      return;
   }
   st->st_mode = S_IFREG | 0600;
   st->st_nlink = file->links;
   st->st_ino = file->inode;
   st->st_size = static_cast<off_t>(file->size);
   // Blocks are counted in units of 512 bytes over the pages held, not over the size: three pages
   // give 24 blocks, however large the file is.
   st->st_blocks = static_cast<blkcnt_t>(file->pages.size() * (File::kPage / 512));
}

inline int
Fstat(int fd, struct stat *st)
{
   static const auto standard = Platform_SyscallStandard<PlatformFstatFn>("fstat");
   if (!MineFd(fd)) {
      return standard(fd, st);
   }
   Descriptor *d = Find(fd);
   if (d == nullptr) {
      return Fail(EBADF, -1);
   }
   Fill(st, d->file);
   return 0;
}

// The caller has checked that the path is a memory one. Stat and Lstat share it because the State
// holds no symbolic links, so the two cannot differ.
inline int
StatPath(const char *path, struct stat *st)
{
   const std::string name = Normal(path);
   if (IsDirectory(name)) {
      Fill(st, nullptr);
      return 0;
   }
   std::shared_ptr<File> file = Lookup(name);
   if (file == nullptr) {
      return Fail(ENOENT, -1);
   }
   Fill(st, file);
   return 0;
}

inline int
Stat(const char *path, struct stat *st)
{
   static const auto standard = Platform_SyscallStandard<PlatformStatFn>("stat");
   return Mine(path) ? StatPath(path, st) : standard(path, st);
}

inline int
Lstat(const char *path, struct stat *st)
{
   static const auto standard = Platform_SyscallStandard<PlatformLstatFn>("lstat");
   return Mine(path) ? StatPath(path, st) : standard(path, st);
}

inline int
Rename(const char *from, const char *to)
{
   static const auto standard = Platform_SyscallStandard<PlatformRenameFn>("rename");
   if (!Mine(from) && !Mine(to)) {
      return standard(from, to);
   }
   // With one side in memory and the other on the real system, the answer is EXDEV, as for a
   // rename between two file systems. A directory as the source gets the same answer below.
   if (!Mine(from) || !Mine(to)) {
      return Fail(EXDEV, -1);
   }
   const std::string source = Normal(from);
   const std::string target = Normal(to);
   std::shared_ptr<File> file = Lookup(source);
   if (file == nullptr) {
      return Fail(IsDirectory(source) ? EXDEV : ENOENT, -1);
   }
   if (!IsDirectory(Parent(target)) || IsDirectory(target)) {
      return Fail(IsDirectory(target) ? EISDIR : ENOENT, -1);
   }
   // The local shared pointer keeps the File alive between the erase and the insert, and makes a
   // rename onto the same name harmless. A file already under the target name loses that name, but
   // stays readable through descriptors open on it.
   Memory().files.erase(source);
   Memory().files[target] = file;
   return 0;
}

inline int
Link(const char *from, const char *to)
{
   static const auto standard = Platform_SyscallStandard<PlatformLinkFn>("link");
   if (!Mine(from) && !Mine(to)) {
      return standard(from, to);
   }
   if (!Mine(from) || !Mine(to)) {
      return Fail(EXDEV, -1);
   }
   const std::string target = Normal(to);
   std::shared_ptr<File> file = Lookup(Normal(from));
   if (file == nullptr) {
      return Fail(ENOENT, -1);
   }
   // Unlike a rename, a link does not replace an existing target.
   if (Lookup(target) != nullptr || IsDirectory(target)) {
      return Fail(EEXIST, -1);
   }
   if (!IsDirectory(Parent(target))) {
      return Fail(ENOENT, -1);
   }
   file->links++;
   Memory().files[target] = file;
   return 0;
}

inline int
Unlink(const char *path)
{
   static const auto standard = Platform_SyscallStandard<PlatformUnlinkFn>("unlink");
   if (!Mine(path)) {
      return standard(path);
   }
   const std::string name = Normal(path);
   std::shared_ptr<File> file = Lookup(name);
   if (file == nullptr) {
      return Fail(IsDirectory(name) ? EISDIR : ENOENT, -1);
   }
   // Only the name goes. Descriptors still open keep the File, and Fstat on them then reports the
   // lowered link count, 0 after the last name.
   file->links--;
   Memory().files.erase(name);
   return 0;
}

inline int
Mkdir(const char *path, mode_t mode)
{
   static const auto standard = Platform_SyscallStandard<PlatformMkdirFn>("mkdir");
   if (!Mine(path)) {
      return standard(path, mode);
   }
   const std::string name = Normal(path);
   if (IsDirectory(name) || Lookup(name) != nullptr) {
      return Fail(EEXIST, -1);
   }
   if (!IsDirectory(Parent(name))) {
      return Fail(ENOENT, -1);
   }
   Memory().directories.insert(name);
   return 0;
}

inline int
Rmdir(const char *path)
{
   static const auto standard = Platform_SyscallStandard<PlatformRmdirFn>("rmdir");
   if (!Mine(path)) {
      return standard(path);
   }
   const std::string name = Normal(path);
   if (name == kRoot || Memory().directories.count(name) == 0) {
      return Fail(name == kRoot ? EBUSY : ENOENT, -1);
   }
   // The closing slash limits the match to what lies inside: "/gza-fuzz-mem/ab" does not keep
   // "/gza-fuzz-mem/a" from being removed.
   const std::string prefix = name + "/";
   for (const auto &entry : Memory().files) {
      if (entry.first.compare(0, prefix.size(), prefix) == 0) {
         return Fail(ENOTEMPTY, -1);
      }
   }
   for (const std::string &dir : Memory().directories) {
      if (dir.compare(0, prefix.size(), prefix) == 0) {
         return Fail(ENOTEMPTY, -1);
      }
   }
   Memory().directories.erase(name);
   return 0;
}

/* Share-mode and advisory locks always succeed: nobody else opens these files. */
inline int
Fcntl(int fd, int cmd, intptr_t arg)
{
   static const auto standard = Platform_SyscallStandard<PlatformFcntlFn>("fcntl");
   if (!MineFd(fd)) {
      return standard(fd, cmd, arg);
   }
   Descriptor *d = Find(fd);
   if (d == nullptr) {
      return Fail(EBADF, -1);
   }
   // A lock query is answered with F_UNLCK, which means that no lock stands in the way. Only these
   // two commands read arg, as a pointer to a struct flock; setting a lock falls to the default
   // and records nothing.
   switch (cmd) {
   case F_GETLK:
   case F_OFD_GETLK:
      reinterpret_cast<struct flock *>(arg)->l_type = F_UNLCK;
      return 0;
   case F_GETFL:
      return d->flags;
   default:
      return 0;
   }
}

inline int
Ioctl(int fd, unsigned long request, void *arg)
{
   static const auto standard = Platform_SyscallStandard<PlatformIoctlFn>("ioctl");
   return MineFd(fd) ? Fail(ENOTTY, -1) : standard(fd, request, arg);
}

inline int
Faccessat(int dirFd, const char *path, int mode, int flags)
{
   static const auto standard = Platform_SyscallStandard<PlatformFaccessatFn>("faccessat");
   if (!Mine(path)) {
      return standard(dirFd, path, mode, flags);
   }
   const std::string name = Normal(path);
   // Existence is the whole test, and mode is not looked at. dirFd does not matter either, because
   // a memory path is absolute.
   return IsDirectory(name) || Lookup(name) != nullptr ? 0 : Fail(ENOENT, -1);
}

/*
 * A listing of a memory directory: the names of its files and directories, taken when it was
 * opened. Callers only hand the DIR pointer back to readdir and closedir, so it may point at
 * this record instead of the C library's.
 */
struct Listing {
   std::vector<std::string> names;
   size_t next;
   struct dirent entry;
};

// A DIR pointer carries no path or number range to judge by, so the listings now open are kept
// here, and membership tells them from the C library's.
inline std::set<Listing *> &
Listings()
{
   static std::set<Listing *> listings;
   return listings;
}

inline DIR *
Opendir(const char *path)
{
   static const auto standard = Platform_SyscallStandard<PlatformOpendirFn>("opendir");
   if (!Mine(path)) {
      return standard(path);
   }
   const std::string name = Normal(path);
   if (!IsDirectory(name)) {
      return Fail(Lookup(name) != nullptr ? ENOTDIR : ENOENT, static_cast<DIR *>(nullptr));
   }
   Listing *listing = new Listing{{".", ".."}, 0, {}};
   const std::string prefix = name + "/";
   // Takes only direct children. For "/gza-fuzz-mem/d", the path "/gza-fuzz-mem/d/x" adds "x",
   // while "/gza-fuzz-mem/d/e/x" has another slash after the prefix and is skipped.
   auto add = [&](const std::string &entry) {
      if (entry.compare(0, prefix.size(), prefix) == 0 &&
          entry.find('/', prefix.size()) == std::string::npos) {
         listing->names.push_back(entry.substr(prefix.size()));
      }
   };
   for (const auto &file : Memory().files) {
      add(file.first);
   }
   for (const std::string &dir : Memory().directories) {
      add(dir);
   }
   Listings().insert(listing);
   return reinterpret_cast<DIR *>(listing);
}

inline struct dirent *
Readdir(DIR *dir)
{
   static const auto standard = Platform_SyscallStandard<PlatformReaddirFn>("readdir");
   Listing *listing = reinterpret_cast<Listing *>(dir);
   if (Listings().count(listing) == 0) {
      return standard(dir);
   }
   if (listing->next == listing->names.size()) {
      // NULL means both the end and an error to a caller of readdir; a zero errno marks this as
      // the end.
      errno = 0;
      return nullptr;
   }
   listing->entry = {};
   // The entry belongs to the listing: the next Readdir overwrites it and Closedir frees it.
   // Fields other than the name stay zero, so the type reads as DT_UNKNOWN and a caller has to
   // stat the name.
   snprintf(listing->entry.d_name, sizeof listing->entry.d_name, "%s",
            listing->names[listing->next++].c_str());
   return &listing->entry;
}

inline int
Closedir(DIR *dir)
{
   static const auto standard = Platform_SyscallStandard<PlatformClosedirFn>("closedir");
   Listing *listing = reinterpret_cast<Listing *>(dir);
   // The erase is the ownership test as well. The pointer must leave the set before the memory is
   // freed, or a real DIR later given the same address would be taken for a listing.
   if (Listings().erase(listing) == 0) {
      return standard(dir);
   }
   delete listing;
   return 0;
}

/* The memory file system reports itself as a large local disk. */
inline int
Statfs(const char *path, struct statfs *st)
{
   static const auto standard = Platform_SyscallStandard<PlatformStatfsFn>("statfs");
   if (!Mine(path)) {
      return standard(path, st);
   }
   *st = {};
   st->f_type = 0xEF53;
   st->f_bsize = 4096;
   // 2^28 blocks of 4096 bytes make 1 TiB, all of it reported free and unchanged by what the files
   // hold, so a check for free space sees plenty.
   st->f_blocks = st->f_bfree = st->f_bavail = uint64_t{1} << 28;
   st->f_namelen = 255;
   return 0;
}

inline int
Statvfs(const char *path, struct statvfs *st)
{
   static const auto standard = Platform_SyscallStandard<PlatformStatvfsFn>("statvfs");
   if (!Mine(path)) {
      return standard(path, st);
   }
   *st = {};
   st->f_bsize = st->f_frsize = 4096;
   st->f_blocks = st->f_bfree = st->f_bavail = uint64_t{1} << 28;
   st->f_namemax = 255;
   return 0;
}

inline long
Pathconf(const char *path, int name)
{
   static const auto standard = Platform_SyscallStandard<PlatformPathconfFn>("pathconf");
   if (!Mine(path)) {
      return standard(path, name);
   }
   return name == _PC_FILESIZEBITS ? 64 : name == _PC_NAME_MAX ? 255 : Fail(EINVAL, -1L);
}

inline char *
Realpath(const char *path, char *resolved)
{
   static const auto standard = Platform_SyscallStandard<PlatformRealpathFn>("realpath");
   if (!Mine(path)) {
      return standard(path, resolved);
   }
   const std::string name = Normal(path);
   if (!IsDirectory(name) && Lookup(name) == nullptr) {
      return Fail(ENOENT, static_cast<char *>(nullptr));
   }
   if (resolved == nullptr) {
      // With no buffer given, the result is allocated and the caller frees it, as with the real
      // realpath. A buffer that is given must hold PATH_MAX bytes.
      return strdup(name.c_str());
   }
   snprintf(resolved, PATH_MAX, "%s", name.c_str());
   return resolved;
}

/* The full path of a memory file called name. */
inline std::string
Path(const std::string &name)
{
   return std::string(kRoot) + "/" + name;
}

/* Makes (or replaces) the memory file called name, empty, and hands it out to be filled. */
inline File &
Create(const std::string &name)
{
   State &m = Memory();
   std::shared_ptr<File> file = std::make_shared<File>();
   file->inode = m.nextInode++;
   // The key is normalized in the same way as in Open, so the library finds the file under any
   // spelling of its path. The map owns the File, so the reference returned is for filling it
   // right away, before the name is replaced, unlinked or reset.
   m.files[Normal(Path(name).c_str())] = file;
   return *file;
}

/* Makes (or replaces) the memory file called name with the bytes. */
inline void
Put(const std::string &name, const void *data, size_t size)
{
   Create(name).Write(0, data, size);
}

inline void
Put(const std::string &name, const std::string &text)
{
   Put(name, text.data(), text.size());
}

/* Forgets every memory file; a descriptor left open is a leaked handle. */
inline void
Reset()
{
   State &m = Memory();
   // Checked before anything is cleared, so the message can still name the path of the first open
   // descriptor.
   if (!m.descriptors.empty() || !Listings().empty()) {
      fprintf(stderr, "a memory file or directory is still open after the execution: %s\n",
              m.descriptors.empty() ? "a listing" : m.descriptors.begin()->second.path.c_str());
      abort();
   }
   m.files.clear();
   m.directories.clear();
   // With no descriptor left, the numbers can start over, and each execution sees the same ones.
   // Inode numbers go on rising.
   m.nextFd = kFirstFd;
}

/* Replaces the platform table's file entries, once for the process. */
inline void
Install()
{
   // The initializer of a static runs once, so later calls cost nothing and do not replace the
   // entries again.
   static const bool installed = [] {
      const bool ok =
         Platform_SyscallReplace("open", Open) && Platform_SyscallReplace("close", Close) &&
         Platform_SyscallReplace("read", Read) && Platform_SyscallReplace("write", Write) &&
         Platform_SyscallReplace("pread", Pread) && Platform_SyscallReplace("pwrite", Pwrite) &&
         Platform_SyscallReplace("preadv", Preadv) &&
         Platform_SyscallReplace("pwritev", Pwritev) &&
         Platform_SyscallReplace("lseek", Lseek) && Platform_SyscallReplace("fsync", Fsync) &&
         Platform_SyscallReplace("fdatasync", Fdatasync) &&
         Platform_SyscallReplace("ftruncate", Ftruncate) &&
         Platform_SyscallReplace("posix_fallocate", PosixFallocate) &&
         Platform_SyscallReplace("fstat", Fstat) && Platform_SyscallReplace("stat", Stat) &&
         Platform_SyscallReplace("lstat", Lstat) && Platform_SyscallReplace("rename", Rename) &&
         Platform_SyscallReplace("link", Link) && Platform_SyscallReplace("unlink", Unlink) &&
         Platform_SyscallReplace("mkdir", Mkdir) && Platform_SyscallReplace("rmdir", Rmdir) &&
         Platform_SyscallReplace("fcntl", Fcntl) && Platform_SyscallReplace("ioctl", Ioctl) &&
         Platform_SyscallReplace("faccessat", Faccessat) &&
         Platform_SyscallReplace("statfs", Statfs) &&
         Platform_SyscallReplace("statvfs", Statvfs) &&
         Platform_SyscallReplace("pathconf", Pathconf) &&
         Platform_SyscallReplace("realpath", Realpath) &&
         Platform_SyscallReplace("opendir", Opendir) &&
         Platform_SyscallReplace("readdir", Readdir) &&
         Platform_SyscallReplace("closedir", Closedir);
      // The chain stops at the first refusal with some entries already replaced. Going on would
      // send some calls on a file to memory and others to the real system, so the process ends.
      if (!ok) {
         fprintf(stderr, "the platform table refused a memory file entry\n");
         abort();
      }
      return true;
   }();
   (void)installed;
}

} // namespace FuzzMemFiles
