/*
 * Checks that the last error is kept per thread: a new thread starts with ERROR_SUCCESS, and what
 * it sets from errno leaves the first thread's value alone.
 */
#include "platform/platformError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(PlatformErrorConcurrencyTest, LastErrorBelongsToTheThread) {
   Platform_SetLastError(ERROR_SHARING_VIOLATION);
   uint32_t seenAtStart = 1;
   uint32_t seenAtEnd = 1;
   std::thread other([&] {
      seenAtStart = Platform_GetLastError();
      errno = ENOSPC;
      Platform_SetLastErrorFromErrno();
      seenAtEnd = Platform_GetLastError();
   });
   // The join orders the thread's writes before the reads below.
   other.join();
   EXPECT_EQ(seenAtStart, ERROR_SUCCESS);
   EXPECT_EQ(seenAtEnd, ERROR_DISK_FULL);
   EXPECT_EQ(Platform_GetLastError(), ERROR_SHARING_VIOLATION);
}

} // namespace
