#include "file/fileIOWriteback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "support/fileTestSupport.h"

namespace {

constexpr uint32_t RW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
constexpr uint64_t MiB = 1u << 20;

/* One MiB, aligned for direct I/O. */
struct AlignedPiece {
   AlignedPiece() : data(static_cast<char *>(std::aligned_alloc(4096, MiB))) {
      std::fill(data, data + MiB, 'w');
   }
   ~AlignedPiece() { std::free(data); }
   char *data;
};

class FileIOWriteback : public FileTest::FileFixture {
protected:
   void Open(uint32_t access) {
      mPath = mDir / "dest";
      ASSERT_EQ(FileIO_Open(&mFd, mPath.c_str(), access, FILEIO_ACTION_OPEN_CREATE),
                FILEIO_SUCCESS);
   }
   void TearDown() override {
      Platform_SyscallLogStop();
      if (FileIO_IsValid(&mFd)) {
         FileIO_Close(&mFd);
      }
      FileFixture::TearDown();
   }

   /* Writes 1 MiB pieces at the given MiB indexes; every write must succeed. */
   void WritePieces(const std::vector<uint64_t> &indexes) {
      for (uint64_t index : indexes) {
         ASSERT_EQ(FileIO_Pwrite(&mFd, mPiece.data, MiB, index * MiB), FILEIO_SUCCESS) << index;
      }
   }

   /* The writeback hints in the call log, each as "offset length flags". */
   std::vector<std::string> Hints() const {
      std::string prefix = "sync_file_range " + std::to_string(mFd.handle) + " ";
      std::vector<std::string> hints;
      for (const std::string &line : Platform_SyscallLog()) {
         if (line.rfind("sync_file_range ", 0) == 0) {
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            hints.push_back(line.substr(prefix.size()));
         }
      }
      return hints;
   }

   std::string mPath;
   FileIODescriptor mFd{FILEIO_INVALID_HANDLE, 0, nullptr, nullptr};
   AlignedPiece mPiece;
};

std::vector<uint64_t> Forward(uint64_t count, uint64_t first = 0) {
   std::vector<uint64_t> v;
   for (uint64_t i = 0; i < count; i++) {
      v.push_back(first + i);
   }
   return v;
}

std::vector<uint64_t> Backward(uint64_t count) {
   std::vector<uint64_t> v;
   for (uint64_t i = count; i > 0; i--) {
      v.push_back(i - 1);
   }
   return v;
}

std::string Hint(uint64_t fromMiB, uint64_t lengthMiB) {
   return std::to_string(fromMiB * MiB) + " " + std::to_string(lengthMiB * MiB) + " 0x" +
          std::to_string(SYNC_FILE_RANGE_WRITE);
}

/*
 * Every 8 MiB written through the page cache start the writeback of the range they covered,
 * in whatever order they came; below the threshold nothing is asked, and descriptors that
 * keep nothing dirty (direct I/O, write-through) never ask.
 */
TEST_F(FileIOWriteback, HintsCoverWhatWasWrittenSinceTheLastOne) {
   struct Case {
      const char *name;
      uint32_t access;
      std::vector<uint64_t> pieces;
      std::vector<std::string> hints;
   };
   const Case cases[] = {
      {"forward 20 MiB", RW, Forward(20), {Hint(0, 8), Hint(8, 8)}},
      {"backward 20 MiB", RW, Backward(20), {Hint(12, 8), Hint(4, 8)}},
      {"exactly the threshold", RW, Forward(8, 100), {Hint(100, 8)}},
      {"scattered", RW, {50, 3, 7, 1, 60, 2, 9, 4}, {Hint(1, 60)}},
      {"one MiB short", RW, Forward(7), {}},
      {"write only", FILEIO_OPEN_ACCESS_WRITE, Forward(9), {Hint(0, 8)}},
      {"direct I/O", RW | FILEIO_OPEN_UNBUFFERED, Forward(20), {}},
      {"write-through", RW | FILEIO_OPEN_SYNC, Forward(9), {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Open(c.access);
      Platform_SyscallLogStart();
      WritePieces(c.pieces);
      Platform_SyscallLogStop();
      EXPECT_EQ(Hints(), c.hints);
      ASSERT_EQ(FileIO_Close(&mFd), FILEIO_SUCCESS);
      ASSERT_EQ(FileIO_Open(&mFd, mPath.c_str(), RW, FILEIO_ACTION_TRUNCATE), FILEIO_SUCCESS);
      ASSERT_EQ(FileIO_Close(&mFd), FILEIO_SUCCESS);
   }
}

int gHintErrno;
int gHintCalls;

int FailingHint(int, off_t, off_t, unsigned) {
   gHintCalls++;
   errno = gHintErrno;
   return -1;
}

/*
 * The hint's failure never reaches the writer, not even as its last error or errno. An error
 * that says the file cannot take the hint stops the asking until the descriptor is closed; the
 * next open of the same number asks again. Other errors leave the asking on.
 */
TEST_F(FileIOWriteback, FailedHintsNeverFailTheWrite) {
   struct Case {
      int error;
      int callsIn20MiB;
   };
   const Case cases[] = {{EINVAL, 1}, {ENOSYS, 1}, {ESPIPE, 1}, {EIO, 2}, {ENOSPC, 2}};
   ASSERT_TRUE(Platform_SyscallReplace("sync_file_range", FailingHint));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.error);
      gHintErrno = c.error;
      gHintCalls = 0;
      Open(RW);
      int64_t number = mFd.handle;
      for (uint64_t i = 0; i < 20; i++) {
         Platform_SetLastError(ERROR_SUCCESS);
         errno = 0;
         ASSERT_EQ(FileIO_Pwrite(&mFd, mPiece.data, MiB, i * MiB), FILEIO_SUCCESS);
         EXPECT_EQ(Platform_GetLastError(), ERROR_SUCCESS);
         EXPECT_EQ(errno, 0);
      }
      EXPECT_EQ(gHintCalls, c.callsIn20MiB);

      ASSERT_EQ(FileIO_Close(&mFd), FILEIO_SUCCESS);
      Open(RW);
      ASSERT_EQ(mFd.handle, number);
      WritePieces(Forward(8));
      EXPECT_EQ(gHintCalls, c.callsIn20MiB + 1);
      ASSERT_EQ(FileIO_Close(&mFd), FILEIO_SUCCESS);
   }
}

} // namespace
