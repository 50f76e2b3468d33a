/*
 * Reads, writes, seeks, truncates and sizes real files and pipes through one descriptor, and
 * checks the result code, the byte count and the data each time. Where the kernel would seldom
 * give a short or failing transfer, a test puts a substitute in place of the system call by name;
 * the substitute cuts the request down or sets errno, and otherwise passes it on to the standard
 * call. The substitutes are plain functions steered by globals, so a test has to set those globals
 * before the calls it measures. Some tests also count system calls in a log that they switch on
 * and off around the call of interest.
 */
#include "file/fileIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "support/fileTestSupport.h"

namespace {

using FileTest::ReadFile;
using FileTest::WriteFile;

constexpr uint32_t RW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

/* Bytes 0, 1, 2 ... as characters 'a' to 'z' over and over. */
std::string Pattern(size_t n) {
   // Byte i depends only on i, so data read from a wrong offset shows up unless it is off by a
   // multiple of 26. Offset 55, for example, must begin with 'd', since 55 % 26 is 3.
   std::string s(n, '\0');
   for (size_t i = 0; i < n; i++) {
      s[i] = static_cast<char>('a' + i % 26);
   }
   return s;
}

class FileIOTransfer : public FileTest::FileFixture {
protected:
   /* A file with the pattern, opened read-write. */
   void OpenWith(size_t size) {
      // The file is written first because the open action used here does not create one. A failed
      // ASSERT leaves only this helper, not the test that called it.
      mPath = mDir / "data";
      WriteFile(mPath, Pattern(size));
      ASSERT_EQ(FileIO_Open(&mFd, mPath.c_str(), RW, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
   }
   void TearDown() override {
      // The handle starts out invalid, so a test whose open failed has nothing to close. The
      // descriptor is closed before the base class tears down.
      if (FileIO_IsValid(&mFd)) {
         FileIO_Close(&mFd);
      }
      FileFixture::TearDown();
   }

   std::string mPath;
   FileIODescriptor mFd{FILEIO_INVALID_HANDLE, 0, nullptr, nullptr};
};

/* Reads that end at the end of the file report FILEIO_EOF with what they got. */
TEST_F(FileIOTransfer, ReadToTheEndOfTheFile) {
   OpenWith(60);
   char buf[100];
   size_t actual = 0;
   EXPECT_EQ(FileIO_Read(&mFd, buf, 100, &actual), FILEIO_EOF);
   EXPECT_EQ(actual, 60u);
   EXPECT_EQ(std::string(buf, 60), Pattern(60));
   // Asking for nothing is a success even at the end of the file, and it sets the count back to 0
   // from the 60 of the read before.
   EXPECT_EQ(FileIO_Read(&mFd, buf, 0, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 0u);

   // Offset 60 is the first byte past the data, so this read gets nothing at all.
   EXPECT_EQ(FileIO_Pread(&mFd, buf, 10, 60), FILEIO_EOF);
   EXPECT_EQ(FileIO_Pread(&mFd, buf, 10, 55), FILEIO_EOF);  // a short read is no success
   EXPECT_EQ(std::string(buf, 5), Pattern(60).substr(55));
   // 50 + 10 is exactly 60: the request is met in full, and touching the end does not count as end
   // of file.
   EXPECT_EQ(FileIO_Pread(&mFd, buf, 10, 50), FILEIO_SUCCESS);

   char a[5];
   char b[20];
   // Of the 25 bytes asked for from offset 50 only 10 exist: 5 fill a, and the other 5 go to the
   // front of b.
   struct iovec v[] = {{a, sizeof a}, {b, sizeof b}};
   EXPECT_EQ(FileIO_Preadv(&mFd, v, 2, 50, 25, &actual), FILEIO_EOF);
   EXPECT_EQ(actual, 10u);
   EXPECT_EQ(std::string(a, 5) + std::string(b, 5), Pattern(60).substr(50));

   /*
    * 2 GiB less one is a legal request; the file just ends first. The kernel checks that the
    * whole destination range is mapped, so the buffer is a reserved region of that size.
    */
   const size_t bigSize = 0x7FFFFFFF;
   void *big = mmap(nullptr, bigSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   // mmap reports failure as MAP_FAILED, which is not a null pointer.
   ASSERT_NE(big, MAP_FAILED);
   // The first read moved the position to 60; without going back to 0 the big read would get 0
   // bytes instead of 60.
   ASSERT_EQ(FileIO_Seek(&mFd, 0, FILEIO_SEEK_BEGIN), 0);
   EXPECT_EQ(FileIO_Read(&mFd, big, 0x7FFFFFFF, &actual), FILEIO_EOF);
   EXPECT_EQ(actual, 60u);
   munmap(big, bigSize);
}

TEST_F(FileIOTransfer, RequestsOf2GiBStop) {
   // In this style each death check runs the test binary again for its child, so the child goes
   // through OpenWith itself before it reaches the fatal call.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   OpenWith(10);
   char buf[16];
   // 0x80000000 is one more than the largest size accepted in the test above. The process has to
   // stop before a transfer begins, since buf holds just 16 bytes.
   EXPECT_DEATH(FileIO_Read(&mFd, buf, 0x80000000u, nullptr), "VERIFY .*file/fileIOPosix:");
   EXPECT_DEATH(FileIO_Write(&mFd, buf, 0x80000000u, nullptr), "VERIFY .*file/fileIOPosix:");
   // The entry describes 1 byte; it is the separate total argument that goes over the limit in the
   // three vector calls.
   struct iovec v = {buf, 1};
   EXPECT_DEATH(FileIO_Preadv(&mFd, &v, 1, 0, 0x80000000u, nullptr), "VERIFY");
   EXPECT_DEATH(FileIO_Pwritev(&mFd, &v, 1, 0, 0x80000000u, nullptr), "VERIFY");
   EXPECT_DEATH(FileIO_Readv(&mFd, &v, 1, 0x80000000u, nullptr), "VERIFY");
}

/* Reads that move at most gReadLimit bytes, as a pipe does when its writer is slow. */
size_t gReadLimit = 0;

// A limit of 0 would make each read return 0, which looks like end of file, so gReadLimit has to
// be set before this function is put in place.
ssize_t ShortRead(int fd, void *buf, size_t count) {
   return Platform_SyscallStandard<PlatformReadFn>("read")(fd, buf, std::min(count, gReadLimit));
}

/*
 * A pipe that already holds the text, read through reads of at most limit bytes; the writing
 * end is closed at once when the writer is gone.
 */
struct ShortReadPipe {
   // The checks are EXPECT because a constructor cannot use the ASSERT forms, which return from
   // the function.
   ShortReadPipe(const std::string &text, size_t limit, bool writerGone) {
      int p[2];
      EXPECT_EQ(pipe(p), 0);
      // Nobody reads yet, so the text must fit in the pipe's own buffer or this write would block;
      // the tests use at most 100 bytes.
      EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      reader = p[0];
      writer = p[1];
      // With the writer left open, a read on the drained pipe would wait for ever, so such a test
      // may ask only for as many bytes as the pipe holds.
      if (writerGone) {
         close(writer);
         // Keeps the destructor from closing the same number twice.
         writer = -1;
      }
      FileIO_FromHandle(&fd, reader, FILEIO_WIN32_GENERIC_READ, 0);
      gReadLimit = limit;
      EXPECT_TRUE(Platform_SyscallReplace("read", ShortRead));
   }
   ~ShortReadPipe() {
      // Takes back the read substitute together with any other in place. The two ends belong to
      // this struct and are closed directly; fd merely borrows the reader's number.
      Platform_SyscallRestoreAll();
      close(reader);
      if (writer >= 0) {
         close(writer);
      }
   }

   /* The read calls on the pipe in the call log. */
   size_t CountReads() const {
      // The space at the end keeps descriptor 5 from matching the lines of descriptor 51.
      std::string prefix = "read " + std::to_string(reader) + " ";
      size_t n = 0;
      for (const std::string &line : Platform_SyscallLog()) {
         // Searching backwards from position 0 can match only at the start of the line; the
         // comparison adds 1 or 0.
         n += line.rfind(prefix, 0) == 0;
      }
      return n;
   }

   int reader = -1;
   int writer = -1;
   FileIODescriptor fd;
};

TEST_F(FileIOTransfer, ReadFromAPipeCollectsShortReads) {
   std::string text = Pattern(100);
   char buf[100];
   size_t actual = 0;
   {
      // The block ends this pipe's life before the next one is made, because both share gReadLimit
      // and the substitute for read.
      ShortReadPipe pipe(text, 9, false);
      Platform_SyscallLogStart();
      EXPECT_EQ(FileIO_Read(&pipe.fd, buf, sizeof buf, &actual), FILEIO_SUCCESS);
      Platform_SyscallLogStop();
      EXPECT_EQ(actual, 100u);
      EXPECT_EQ(std::string(buf, actual), text);
      EXPECT_EQ(pipe.CountReads(), 12u);  // 11 of 9 bytes and the last one
   }

   /* The writer goes away after 30 bytes: end of file with those 30. */
   ShortReadPipe pipe(text.substr(0, 30), 7, true);
   // The reads bring 7, 7, 7, 7 and 2 bytes and then 0; that 0 is what turns the short count into
   // an end of file.
   EXPECT_EQ(FileIO_Read(&pipe.fd, buf, sizeof buf, &actual), FILEIO_EOF);
   EXPECT_EQ(actual, 30u);
   EXPECT_EQ(std::string(buf, 30), text.substr(0, 30));
}

TEST_F(FileIOTransfer, ReadvFromAPipeFillsEachEntryInTurn) {
   std::string text = Pattern(100);
   char a[3];
   char b[50];
   char c[47];
   // The second entry has no memory and no length; it must be passed over without ending the
   // transfer. The others add up to 3 + 50 + 47 = 100.
   struct iovec v[] = {{a, sizeof a}, {nullptr, 0}, {b, sizeof b}, {c, sizeof c}};
   size_t actual = 0;
   {
      ShortReadPipe pipe(text, 11, false);
      Platform_SyscallLogStart();
      EXPECT_EQ(FileIO_Readv(&pipe.fd, v, 4, 100, &actual), FILEIO_SUCCESS);
      Platform_SyscallLogStop();
      EXPECT_EQ(actual, 100u);
      EXPECT_EQ(std::string(a, 3) + std::string(b, 50) + std::string(c, 47), text);
      // No read crosses from one entry into the next, and a read made for the empty entry would
      // raise the sum to 12.
      EXPECT_EQ(pipe.CountReads(), 1u + 5u + 5u);  // 3; 4 of 11 and 6; 4 of 11 and 3
   }

   /* 60 bytes, then the end: the count is what was read, not what was asked for. */
   ShortReadPipe pipe(text.substr(0, 60), 13, true);
   // c still holds the right bytes from the block above, so without clearing it the comparison
   // below could pass on old data.
   memset(c, 0, sizeof c);
   EXPECT_EQ(FileIO_Readv(&pipe.fd, v, 4, 100, &actual), FILEIO_EOF);
   // 3 bytes in a, 50 in b and the first 7 of c.
   EXPECT_EQ(actual, 60u);
   EXPECT_EQ(std::string(a, 3) + std::string(b, 50) + std::string(c, 7), text.substr(0, 60));
}

/* Positioned vector calls that move at most kShort bytes, and only of their first entry. */
constexpr size_t kShort = 7;
// Shared by both substitutes below, so a test sets it to 0 before the request it counts.
int gShortCalls = 0;

// Ignores the number of entries and serves the first alone. If that one is empty the call moves 0
// bytes, which a reader takes for end of file, so the caller must step over empty entries itself.
ssize_t ShortPreadv(int fd, const struct iovec *iov, int, off_t offset) {
   gShortCalls++;
   // Shortens a copy, so the caller's own entries keep their lengths.
   struct iovec one = {iov[0].iov_base, std::min(iov[0].iov_len, kShort)};
   return Platform_SyscallStandard<PlatformPreadvFn>("preadv")(fd, &one, 1, offset);
}

// The writing twin: the caller must go on at the right byte of the right entry and move the file
// offset along with it.
ssize_t ShortPwritev(int fd, const struct iovec *iov, int, off_t offset) {
   gShortCalls++;
   struct iovec one = {iov[0].iov_base, std::min(iov[0].iov_len, kShort)};
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, &one, 1, offset);
}

TEST_F(FileIOTransfer, ShortPositionedTransfersAreContinuedInPlace) {
   OpenWith(200);
   std::string file = Pattern(200);
   ASSERT_TRUE(Platform_SyscallReplace("preadv", ShortPreadv));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", ShortPwritev));

   std::vector<char> a(10), b(25), c(5);
   struct iovec v[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()},
                       {c.data(), c.size()}};
   gShortCalls = 0;
   size_t actual = 0;
   // The 40 bytes go as 7 + 3, then 7 + 7 + 7 + 4, then 5, so the file offsets run 3, 10, 13, 20,
   // 27, 34, 38 and end at 43.
   EXPECT_EQ(FileIO_Preadv(&mFd, v, 4, 3, 40, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 40u);
   EXPECT_EQ(std::string(a.begin(), a.end()), file.substr(3, 10));
   EXPECT_EQ(std::string(b.begin(), b.end()), file.substr(13, 25));
   EXPECT_EQ(std::string(c.begin(), c.end()), file.substr(38, 5));
   // Those are 2 + 4 + 1 = 7 transfers, the fewest possible when a call moves 7 bytes of one entry
   // at most.
   EXPECT_GE(gShortCalls, 7);

   std::string x(10, 'X'), y(25, 'Y'), z(5, 'Z');
   // The empty entry now comes after y, so it is met at another place than in the read.
   struct iovec w[] = {{x.data(), x.size()}, {y.data(), y.size()}, {nullptr, 0},
                       {z.data(), z.size()}};
   EXPECT_EQ(FileIO_Pwritev(&mFd, w, 4, 100, 40, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 40u);
   Platform_SyscallRestoreAll();
   // The new bytes cover 100 to 139; everything before and after must be as it was.
   EXPECT_EQ(ReadFile(mPath), file.substr(0, 100) + x + y + z + file.substr(140));

   /* A short read at the end of the file still ends as FILEIO_EOF with the bytes it got. */
   ASSERT_TRUE(Platform_SyscallReplace("preadv", ShortPreadv));
   std::vector<char> tail(30);
   struct iovec t = {tail.data(), tail.size()};
   // 20 bytes are left from offset 180, so the calls move 7, 7 and 6 before one returns 0.
   EXPECT_EQ(FileIO_Preadv(&mFd, &t, 1, 180, 30, &actual), FILEIO_EOF);
   EXPECT_EQ(actual, 20u);
   EXPECT_EQ(std::string(tail.data(), 20), file.substr(180));
}

TEST_F(FileIOTransfer, ManyEntriesInOneRequest) {
   OpenWith(0);
   /* More entries than one system call takes. */
   constexpr int kEntries = 2500;
   // 7500 bytes in all. With the usual Linux limit of 1024 entries a call, the request needs at
   // least three calls.
   std::string out = Pattern(kEntries * 3);
   std::vector<struct iovec> v(kEntries);
   for (int i = 0; i < kEntries; i++) {
      v[i] = {out.data() + i * 3, 3};
   }
   size_t actual = 0;
   ASSERT_EQ(FileIO_Pwritev(&mFd, v.data(), kEntries, 0, out.size(), &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, out.size());
   // Starts as zero bytes, which the pattern never contains, so an entry that is skipped shows.
   std::string in(out.size(), '\0');
   for (int i = 0; i < kEntries; i++) {
      v[i] = {in.data() + i * 3, 3};
   }
   ASSERT_EQ(FileIO_Preadv(&mFd, v.data(), kEntries, 0, in.size(), &actual), FILEIO_SUCCESS);
   EXPECT_EQ(in, out);
}

/* Fails every call with the errno in gErrno; an EINTR is given only once. */
int gErrno = 0;
// Set to 0 before each operation, because an EINTR is given only to the call that finds it at 0.
int gCalls = 0;

ssize_t FailingPwritev(int fd, const struct iovec *iov, int n, off_t offset) {
   // The counter stands first so that it moves on every call. Were EINTR given each time, a caller
   // that tries again would never finish.
   if (gCalls++ == 0 || gErrno != EINTR) {
      errno = gErrno;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, n, offset);
}

ssize_t FailingWrite(int fd, const void *buf, size_t n) {
   if (gCalls++ == 0 || gErrno != EINTR) {
      errno = gErrno;
      return -1;
   }
   return Platform_SyscallStandard<PlatformWriteFn>("write")(fd, buf, n);
}

TEST_F(FileIOTransfer, WriteErrorsMapToTheirResults) {
   OpenWith(0);
   // Both names are replaced because the test expects the positioned write to go through pwritev
   // and the plain one through write.
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailingPwritev));
   ASSERT_TRUE(Platform_SyscallReplace("write", FailingWrite));
   const struct {
      int err;
      FileIOResult result;
      // Compared only for the failing rows; the 0 in the EINTR row is never looked at.
      uint32_t lastError;
   } cases[] = {
      {ENOSPC, FILEIO_NOSPC, ERROR_DISK_FULL},
      {EDQUOT, FILEIO_DQUOT, ERROR_NOT_ENOUGH_QUOTA},
      {EFBIG, FILEIO_FBIG, ERROR_FILE_TOO_LARGE},
      {EIO, FILEIO_GENERIC, ERROR_IO_DEVICE},
      {EINTR, FILEIO_SUCCESS, 0},  // interrupted calls are made again
   };
   char buf[8] = "1234567";
   for (const auto &c : cases) {
      SCOPED_TRACE(c.err);
      // Clears the error of the previous row, so that it cannot pass for this one's.
      Platform_SetLastError(ERROR_SUCCESS);
      gErrno = c.err;
      gCalls = 0;
      EXPECT_EQ(FileIO_Pwrite(&mFd, buf, 7, 0), c.result);
      if (c.result != FILEIO_SUCCESS) {
         EXPECT_EQ(Platform_GetLastError(), c.lastError);
      }
      gCalls = 0;
      // 99 is a count that no row expects, which proves that a failed write stores 0 rather than
      // leaving the variable alone.
      size_t actual = 99;
      EXPECT_EQ(FileIO_Write(&mFd, buf, 7, &actual), c.result);
      EXPECT_EQ(actual, c.result == FILEIO_SUCCESS ? 7u : 0u);
   }
}

TEST_F(FileIOTransfer, SeekTruncateSync) {
   OpenWith(60);
   EXPECT_EQ(FileIO_Seek(&mFd, 50, FILEIO_SEEK_BEGIN), 50);
   EXPECT_EQ(FileIO_Seek(&mFd, -10, FILEIO_SEEK_CURRENT), 40);
   EXPECT_EQ(FileIO_Seek(&mFd, -5, FILEIO_SEEK_END), 55);
   // A target before the start is refused and the position stays at 55, which the check after the
   // truncation relies on.
   EXPECT_EQ(FileIO_Seek(&mFd, -100, FILEIO_SEEK_BEGIN), -1);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_PARAMETER);

   /* The position stays, now past the end. */
   EXPECT_TRUE(FileIO_Truncate(&mFd, 20));
   EXPECT_EQ(FileIO_Seek(&mFd, 0, FILEIO_SEEK_CURRENT), 55);
   EXPECT_EQ(FileIO_GetSize(&mFd), 20);
   EXPECT_EQ(FileIO_Sync(&mFd), FILEIO_SUCCESS);

   FileIODescriptor readOnly;
   ASSERT_EQ(FileIO_Open(&readOnly, mPath.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN),
             FILEIO_SUCCESS);
   // Truncating needs write access; the size of 20 read below shows that the refused call changed
   // nothing.
   EXPECT_FALSE(FileIO_Truncate(&readOnly, 0));
   FileIO_Close(&readOnly);
   EXPECT_EQ(FileIO_GetSizeByName(mPath.c_str()), 20);
}

TEST_F(FileIOTransfer, SizesAgreeWithStat) {
   OpenWith(0);
   std::string big = Pattern(100000);
   // Writing at 12345 in an empty file leaves a hole before the data: the size becomes 112345,
   // while the allocated space may differ from it.
   ASSERT_EQ(FileIO_Pwrite(&mFd, big.data(), big.size(), 12345), FILEIO_SUCCESS);
   // File systems may put off allocating blocks, so the data is flushed first; otherwise the block
   // count could change between stat and the queries compared with it.
   ASSERT_EQ(FileIO_Sync(&mFd), FILEIO_SUCCESS);
   struct stat st;
   ASSERT_EQ(stat(mPath.c_str(), &st), 0);

   uint64_t size = 0;
   uint64_t allocated = 0;
   EXPECT_EQ(FileIO_GetSizes(&mFd, &size, &allocated), FILEIO_SUCCESS);
   EXPECT_EQ(size, static_cast<uint64_t>(st.st_size));
   // st_blocks counts units of 512 bytes, whatever the block size of the file system.
   EXPECT_EQ(allocated, static_cast<uint64_t>(st.st_blocks) * 512);
   EXPECT_EQ(FileIO_GetSize(&mFd), st.st_size);
   // Either output may be left out, even both.
   EXPECT_EQ(FileIO_GetSizes(&mFd, nullptr, nullptr), FILEIO_SUCCESS);

   // Cleared so that the values checked next can only come from the query by name.
   size = allocated = 0;
   EXPECT_EQ(FileIO_GetSizesByName(mPath.c_str(), &size, &allocated), FILEIO_SUCCESS);
   EXPECT_EQ(size, static_cast<uint64_t>(st.st_size));
   EXPECT_EQ(allocated, static_cast<uint64_t>(st.st_blocks) * 512);
   EXPECT_EQ(FileIO_GetSizeByName(mPath.c_str()), st.st_size);

   EXPECT_EQ(FileIO_GetSizesByName((mDir / "none").c_str(), &size, nullptr), FILEIO_NOTFOUND);
   EXPECT_EQ(FileIO_GetSizeByName((mDir / "none").c_str()), -1);

   /* Small sizes need no question to the file system. */
   Platform_SyscallLogStart();
   EXPECT_TRUE(FileIO_SupportsFileSize(&mFd, 100 << 20));
   Platform_SyscallLogStop();
   EXPECT_TRUE(Platform_SyscallLog().empty());
   // 1 TiB, asked after the log has stopped, so this answer may involve the file system. The
   // constant is 64 bits wide because shifting an int by 40 is undefined.
   EXPECT_TRUE(FileIO_SupportsFileSize(&mFd, uint64_t{1} << 40));
}

} // namespace
