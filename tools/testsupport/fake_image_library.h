/*
 * The test controls of the stand-in image libraries (lib/v2iutil/tests/fakes): the test opens
 * the same library the adapter loads, by its bare name on the loader's search path, and holds
 * it loaded while it watches what the adapter handed over.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace GzaTest {

class FakeImageLibrary {
public:
   /* name: the file the adapter loads ("libV2iRuveDod.so" ...). */
   explicit FakeImageLibrary(const char *name);
   ~FakeImageLibrary();
   FakeImageLibrary(const FakeImageLibrary &) = delete;
   FakeImageLibrary &operator=(const FakeImageLibrary &) = delete;

   /* "" when the library is loaded, else why not: the stand-ins are found only on the
    * LD_LIBRARY_PATH that CTest sets. A test checks it before it uses the controls. */
   const std::string &Problem() const { return mProblem; }
   void Reset();
   /* What the last open was given, as UTF-8 ("" for no password). */
   std::string LastPath() { return LastOpen(false); }
   std::string LastPassword() { return LastOpen(true); }
   int Opens();
   int Closes();
   /* The next count reads fail, leaving code as the library's result. */
   void FailReads(int count, uint32_t code);

private:
   void *Symbol(const char *name);
   std::string LastOpen(bool password);
   void *mModule;
   std::string mProblem;
};

/* A raw image of that many sectors whose every byte tells its offset and the seed apart. */
std::vector<uint8_t> WriteRawImage(const std::string &path, size_t sectors, uint8_t seed);

} // namespace GzaTest
