#include "tools/testsupport/fake_image_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace GzaTest {

// RTLD_NOW makes an unresolved symbol fail here, where it becomes mProblem, and not at a later
// call.
FakeImageLibrary::FakeImageLibrary(const char *name) : mModule(dlopen(name, RTLD_NOW | RTLD_LOCAL))
{
   if (mModule == nullptr) {
      const char *path = getenv("LD_LIBRARY_PATH");
      mProblem = std::string(name) + " is not on the loader's search path (LD_LIBRARY_PATH=" +
                 (path != nullptr ? path : "") + "; run the test through CTest): " + dlerror();
   }
}

FakeImageLibrary::~FakeImageLibrary()
{
   if (mModule != nullptr) {
      dlclose(mModule);
   }
}

/* A control of a loaded stand-in; a missing one is a broken build and stops the program. */
void *FakeImageLibrary::Symbol(const char *name)
{
   void *address = mModule != nullptr ? dlsym(mModule, name) : nullptr;
   if (address == nullptr) {
      fprintf(stderr, "stand-in image library without %s\n", name);
      abort();
   }
   return address;
}

void FakeImageLibrary::Reset()
{
   reinterpret_cast<void (*)(void)>(Symbol("FakeImageReset"))();
}

std::string FakeImageLibrary::LastOpen(bool password)
{
   // One call fills both buffers, path first and password second; the flag then picks the one to
   // return.
   char texts[2][4096];
   reinterpret_cast<void (*)(char *, char *, size_t)>(Symbol("FakeImageLastOpen"))(
      texts[0], texts[1], sizeof texts[0]);
   return texts[password ? 1 : 0];
}

std::vector<uint8_t> WriteRawImage(const std::string &path, size_t sectors, uint8_t seed)
{
   std::vector<uint8_t> data(sectors * 512);
   for (size_t i = 0; i < data.size(); i++) {
      // 512 * 7 is a multiple of 256, so each byte is 1 more than its counterpart one sector
      // earlier: with seed 5, byte 0 is 5 and byte 512 is 6.
      data[i] = static_cast<uint8_t>(i * 7 + i / 512 + seed);
   }
   std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()),
             static_cast<std::streamsize>(data.size()));
   return data;
}

int FakeImageLibrary::Opens()
{
   return reinterpret_cast<int (*)(void)>(Symbol("FakeImageOpenCount"))();
}

int FakeImageLibrary::Closes()
{
   return reinterpret_cast<int (*)(void)>(Symbol("FakeImageCloseCount"))();
}

void FakeImageLibrary::FailReads(int count, uint32_t code)
{
   reinterpret_cast<void (*)(int, uint32_t)>(Symbol("FakeImageFailReads"))(count, code);
}

} // namespace GzaTest
