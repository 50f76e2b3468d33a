/*
 * Creates a uniquely named directory with mkdtemp and deletes its tree with nftw in the
 * destructor.
 */
#include "tools/testsupport/scratch_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <ftw.h>
#include <sys/stat.h>

namespace GzaTest {

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
   return remove(path);
}

} // namespace

ScratchDir::ScratchDir(const char *prefix) {
   const char *tmp = getenv("TMPDIR");
   std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" +
                         prefix + "-XXXXXX";
   if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
   }
   mPath = pattern;
   // mkdtemp creates the directory with mode 0700; this lets other users read and enter it.
   chmod(mPath.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
   // FTW_DEPTH visits the contents before their directory, which remove needs empty; FTW_PHYS
   // keeps symbolic links from being followed.
   nftw(mPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace GzaTest
