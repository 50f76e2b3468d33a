/*
 * Checks the allocations that succeed or stop the process, the releases that wipe, and the
 * word-wise copy. Calls that must stop run in child processes, whose standard error is matched
 * against a text rebuilt from the source path and the recorded line. The other tests run in the
 * test process and free what they allocate, so that a leak check stays meaningful.
 */
#include "base/utilMem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define UTILMEM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature query sits in its own nested condition because a preprocessor without it could not
// parse the call, even behind a defined() test on the same line.
#define UTILMEM_TEST_ASAN 1
#endif
#endif

namespace {

/* The stop text as a death-test pattern: every character literal. */
std::string Literal(const std::string &text) {
   std::string pattern;
   for (char c : text) {
      // The set includes the backslash itself, so an escape in the text is matched literally too:
      // "a.b" becomes "a\.b", and the dot no longer matches any character.
      if (strchr("\\^$.|?*+()[]{}", c) != nullptr) {
         pattern += '\\';
      }
      pattern += c;
   }
   return pattern;
}

// The expected location has no file extension and starts at lib, wherever the source tree lies: 12
// gives "lib/base/tests/utilMem_test:12".
std::string Here(int line) {
   return "lib/base/tests/utilMem_test:" + std::to_string(line);
}

/* Each stop sits on one line with the constant that records that line. */
void FailVerify(bool ok) { VERIFY(ok); } constexpr int kVerifyLine = __LINE__;
void FailVerifyBug(bool ok) { VERIFY_BUG(ok, 29009); } constexpr int kVerifyBugLine = __LINE__;
void FailNotReached() { NOT_REACHED(); } constexpr int kNotReachedLine = __LINE__;
void FailNotImplemented() { NOT_IMPLEMENTED(); } constexpr int kNotImplementedLine = __LINE__;
void FailBufferTooSmall() { Util_BufferTooSmall(__FILE__, __LINE__); } constexpr int kBufferLine = __LINE__;

class UtilMemDeathTest : public ::testing::Test {
protected:
   // The threadsafe style starts the test binary afresh for each death test instead of carrying on
   // in a forked copy, which could inherit locks held by other threads.
   static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(UtilMemDeathTest, StopsNameTheSourceFromLib) {
   // A true condition must simply return; a stop here would end the test process itself, outside
   // any death test.
   FailVerify(true);
   FailVerifyBug(true);
   EXPECT_DEATH(FailVerify(false), Literal("VERIFY " + Here(kVerifyLine) + "\n"));
   EXPECT_DEATH(FailVerifyBug(false),
                Literal("VERIFY " + Here(kVerifyBugLine) + " bugNr=29009\n"));
   EXPECT_DEATH(FailNotReached(), Literal("NOT_REACHED " + Here(kNotReachedLine) + "\n"));
   EXPECT_DEATH(FailNotImplemented(),
                Literal("NOT_IMPLEMENTED " + Here(kNotImplementedLine) + "\n"));
   EXPECT_DEATH(FailBufferTooSmall(), Literal(Here(kBufferLine) + " Buffer too small\n"));
}

TEST_F(UtilMemDeathTest, OutOfMemoryText) {
   EXPECT_DEATH(Mem_PanicOutOfMemory(), Literal("Unrecoverable memory allocation failure\n"));
}

TEST_F(UtilMemDeathTest, ExhaustionStops) {
#ifdef UTILMEM_TEST_ASAN
   GTEST_SKIP() << "the address sanitizer reports impossible requests itself";
#else
   volatile size_t huge = SIZE_MAX / 2; /* not a constant: the compiler would warn */
   const std::string text = Literal("Unrecoverable memory allocation failure\n");
   EXPECT_DEATH(Mem_MallocOrPanic(huge), text);
   // The product of the two factors does not fit in size_t, so the request has to fail rather than
   // wrap round to a different size.
   EXPECT_DEATH(Mem_CallocOrPanic(huge, 4), text);
   EXPECT_DEATH(Mem_ReallocOrPanic(nullptr, huge), text);
#endif
}

TEST(UtilSourcePathTest, ShowsPathFromLibWithoutExtension) {
   // The rows cover paths under the source directory with and without a lib folder, foreign trees,
   // and bare names. In "/other/mylib/lib/a.b/c.cpp" the lib inside "mylib" must not count as the
   // folder, and the dot in "a.b" must not be taken for the extension.
   struct {
      std::string file;
      const char *shown;
   } cases[] = {
      {GZA_SOURCE_DIR "/lib/file/fileIOWindows.cpp", "lib/file/fileIOWindows"},
      {GZA_SOURCE_DIR "/lib/base/utilMem.h", "lib/base/utilMem"},
      {GZA_SOURCE_DIR "/access/sessionHandle.cpp", "access/sessionHandle"},
      {"/other/tree/lib/public/memaligned.cpp", "lib/public/memaligned"},
      {"/other/mylib/lib/a.b/c.cpp", "lib/a.b/c"},
      {"lib/string/str.cpp", "lib/string/str"},
      {"noext", "noext"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(Util_SourcePath(c.file.c_str()), c.shown) << c.file;
   }
}

TEST(UtilMemTest, ZeroSizedRequestsNeverStop) {
   Mem_Free(Mem_MallocOrPanic(0));
   Mem_Free(Mem_CallocOrPanic(0, 16));
   Mem_Free(Mem_CallocOrPanic(16, 0));
   void *block = Mem_MallocOrPanic(32);
   // The resize to zero has already freed the block, so it must not be freed again below.
   EXPECT_EQ(Mem_ReallocOrPanic(block, 0), nullptr); /* released: the leak check sees it */
   EXPECT_EQ(Mem_ReallocOrPanic(nullptr, 0), nullptr);
   Mem_Free(nullptr);
}

TEST(UtilMemTest, AllocationsKeepTheirContract) {
   unsigned char *zeroed = static_cast<unsigned char *>(Mem_CallocOrPanic(5, 8));
   ASSERT_NE(zeroed, nullptr);
   for (int i = 0; i < 40; i++) {
      EXPECT_EQ(zeroed[i], 0);
   }
   // A non-zero pattern shows that growing carries the old 40 bytes over; zeros could also come
   // from fresh memory. After the resize only the new pointer may be used.
   memset(zeroed, 0x5a, 40);
   unsigned char *grown = static_cast<unsigned char *>(Mem_ReallocOrPanic(zeroed, 4000));
   ASSERT_NE(grown, nullptr);
   for (int i = 0; i < 40; i++) {
      EXPECT_EQ(grown[i], 0x5a);
   }
   Mem_Free(grown);
}

TEST(UtilMemTest, StrdupAndStrndup) {
   EXPECT_EQ(Mem_StrdupOrPanic(nullptr), nullptr);
   EXPECT_EQ(Mem_StrndupOrPanic(nullptr, 5), nullptr);
   char *copy = Mem_StrdupOrPanic("abc");
   EXPECT_STREQ(copy, "abc");
   Mem_Free(copy);

   struct {
      size_t n;
      // The limit cuts the copy at 2, while at 10 the copy ends at the string's own NUL. A limit
      // of 0 still yields an allocated empty string.
      const char *expected;
   } cases[] = {{0, ""}, {2, "ab"}, {3, "abc"}, {10, "abc"}};
   for (const auto &c : cases) {
      char *part = Mem_StrndupOrPanic("abc", c.n);
      EXPECT_STREQ(part, c.expected) << "n = " << c.n;
      Mem_Free(part);
   }

   /* Without a NUL among the first n bytes, exactly n bytes are read. */
   char *unterminated = static_cast<char *>(Mem_MallocOrPanic(4));
   memcpy(unterminated, "wxyz", 4);
   char *all = Mem_StrndupOrPanic(unterminated, 4);
   EXPECT_STREQ(all, "wxyz");
   Mem_Free(all);
   Mem_Free(unterminated);
}

TEST(UtilMemTest, CopyWordsCopiesExactlyTheRange) {
   /* Aligned word-sized, 4-byte but not 8-byte, and odd cases. */
   struct {
      size_t dstOffset;
      size_t srcOffset;
      size_t n;
   } cases[] = {
      {0, 0, 0}, {0, 0, 16}, {0, 0, 12}, {8, 16, 24}, {4, 0, 8}, {0, 0, 7},
      {1, 0, 8}, {0, 3, 9},  {5, 7, 13}, {4, 4, 4},   {2, 6, 30},
   };
   // Both buffers are aligned to 8, so the offsets and the length alone decide the width of the
   // copy: {0, 0, 12} goes as three 4-byte words because 12 is not a multiple of 8, and {0, 0, 7}
   // goes byte by byte.
   alignas(8) unsigned char src[64];
   for (size_t i = 0; i < sizeof src; i++) {
      // Source bytes run from 1 to 64 and never equal the 0xee filler, so a missing or stray write
      // shows.
      src[i] = static_cast<unsigned char>(i + 1);
   }
   for (const auto &c : cases) {
      alignas(8) unsigned char dst[64];
      memset(dst, 0xee, sizeof dst);
      EXPECT_EQ(Mem_CopyWords(dst + c.dstOffset, src + c.srcOffset, c.n), dst + c.dstOffset);
      for (size_t i = 0; i < sizeof dst; i++) {
         // For {4, 0, 8} bytes 4 to 11 must hold source bytes 0 to 7, while bytes 3 and 12 keep
         // the filler.
         bool inside = i >= c.dstOffset && i < c.dstOffset + c.n;
         unsigned char expected = inside ? src[c.srcOffset + i - c.dstOffset] : 0xee;
         ASSERT_EQ(dst[i], expected) << "dst " << c.dstOffset << " src " << c.srcOffset
                                     << " n " << c.n << " byte " << i;
      }
   }
}

TEST(UtilMemTest, ZeroingReleasesKeepErrno) {
   // Any non-zero value serves as a marker: a release on an error path must not replace the error
   // its caller is about to report.
   errno = EBADF;
   Mem_ZeroFree(nullptr, 100);
   EXPECT_EQ(errno, EBADF);
   Mem_ZeroFree(Mem_MallocOrPanic(100), 100);
   EXPECT_EQ(errno, EBADF);
   Util_ZeroFreeString(nullptr);
   EXPECT_EQ(errno, EBADF);
   Util_ZeroFreeString(Mem_StrdupOrPanic("secret"));
   EXPECT_EQ(errno, EBADF);
   Util_ZeroFreeString(Mem_StrdupOrPanic(""));
   EXPECT_EQ(errno, EBADF);
}

TEST(UtilMemTest, ZeroWipesOnlyTheRange) {
   char buf[8];
   memcpy(buf, "password", 8);
   // Six bytes from index 1 end at index 6, so the first and last letters stand as guards on both
   // sides.
   Util_Zero(buf + 1, 6);
   EXPECT_EQ(buf[0], 'p');
   for (int i = 1; i < 7; i++) {
      EXPECT_EQ(buf[i], 0);
   }
   EXPECT_EQ(buf[7], 'd');
   Util_Zero(nullptr, 0);
}

} // namespace
