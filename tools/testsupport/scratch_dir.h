/*
 * A temporary directory for one test, removed with everything in it when the value goes.
 */
#pragma once

#include <string>

namespace GzaTest {

class ScratchDir {
public:
   /* Under TMPDIR (or /tmp), named after `prefix`, mode 0755. */
   explicit ScratchDir(const char *prefix = "gza-test");
   ~ScratchDir();
   ScratchDir(const ScratchDir &) = delete;
   ScratchDir &operator=(const ScratchDir &) = delete;

   const std::string &Path() const { return mPath; }
   /* Path() + "/" + name. */
   std::string File(const std::string &name) const { return mPath + "/" + name; }

private:
   std::string mPath;
};

} // namespace GzaTest
