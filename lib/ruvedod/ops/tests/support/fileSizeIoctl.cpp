/*
 * Takes the length from fstat and stores it through arg as a uint64_t; when fstat fails, arg stays
 * untouched and errno is fstat's.
 */
#include "fileSizeIoctl.h"

#include <cstddef>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace RuveDodTest {

int FileSizeIoctl(int fd, unsigned long request, void *arg)
{
   if (request == BLKGETSIZE64) {
      struct stat st = {};
      if (fstat(fd, &st) != 0) return -1;
      *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(st.st_size);
      return 0;
   }
   errno = ENOTTY;
   return -1;
}

} // namespace RuveDodTest
