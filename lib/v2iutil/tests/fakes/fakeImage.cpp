/*
 * Holds one record per loaded library, in a function-local static, where the library's entry
 * points and the test controls meet. The entry points write the paths, passwords and call counts
 * that the controls read back, and the failures a test plans are used up one by one as reads come
 * in. Files are reached by path on each call, so no descriptor outlives a read.
 */
#include "fakeImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

FakeImageRecord &FakeImage()
{
   static FakeImageRecord record;
   return record;
}

std::string FakeNarrow(const char16_t *text)
{
   std::string out;
   for (; text != nullptr && *text != 0; text++) {
      out += static_cast<char>(*text < 0x80 ? *text : '?');
   }
   return out;
}

int64_t FakeFileSize(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool FakeReadFile(const std::string &path, uint64_t offset, void *buffer, uint64_t length)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   uint64_t done = 0;
   while (done < length) {
      ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done,
                        static_cast<off_t>(offset + done));
      // End of file (0) and an error (-1) both end the loop; done then stays below length, which
      // turns the shortfall into false.
      if (n <= 0) {
         break;
      }
      done += static_cast<uint64_t>(n);
   }
   close(fd);
   return done == length;
}

bool FakeTakeFailure()
{
   if (FakeImage().failReads == 0) {
      return false;
   }
   FakeImage().failReads--;
   return true;
}

FAKE_EXPORT void FakeImageReset(void)
{
   FakeImage() = FakeImageRecord();
}

/* The last path and password as NUL-terminated UTF-8, cut to size. */
FAKE_EXPORT void FakeImageLastOpen(char *path, char *password, size_t size)
{
   snprintf(path, size, "%s", FakeImage().lastPath.c_str());
   snprintf(password, size, "%s", FakeImage().lastPassword.c_str());
}

FAKE_EXPORT int FakeImageOpenCount(void)
{
   return FakeImage().opens;
}

FAKE_EXPORT int FakeImageCloseCount(void)
{
   return FakeImage().closes;
}

FAKE_EXPORT void FakeImageFailReads(int count, uint32_t code)
{
   FakeImage().failReads = count;
   FakeImage().failCode = code;
}
