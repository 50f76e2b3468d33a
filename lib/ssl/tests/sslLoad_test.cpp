/*
 * Where the TLS layer finds OpenSSL, watched from the helper program gza_ssl_load_order (which
 * links no OpenSSL) with fake libraries laid out in temporary directories.
 */
#include "ssl/sslLoad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pendrix/captureSink.h"
#include "tools/testsupport/server_process.h"

namespace {

const std::string kLoadOrderDir = std::string(GZA_BINARY_DIR) + "/lib/ssl/tests/loadOrder";
const std::string kHelper = kLoadOrderDir + "/gza_ssl_load_order";

// The variant is the directory name, while the file keeps the soname the loader looks for: "old"
// gives fakes/old/libcrypto.so.3. Only "ssl" selects the ssl library; any other variant is a
// crypto library.
std::string
Fake(const std::string &variant)
{
   return kLoadOrderDir + "/fakes/" + variant + "/" +
          (variant == "ssl" ? "libssl.so.3" : "libcrypto.so.3");
}

bool
Contains(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

class SSLLoadOrderTest : public ::testing::Test {
protected:
   /* Puts a fake crypto library into dir/subdir, and the fake ssl library into dir/sslSubdir. */
   void Place(const std::string &subdir, const std::string &cryptoVariant,
              const std::string &sslSubdir)
   {
      Copy(Fake(cryptoVariant), subdir + "/libcrypto.so.3");
      if (!sslSubdir.empty()) {
         Copy(Fake("ssl"), sslSubdir + "/libssl.so.3");
      }
   }
   /* Both into the same directory. */
   void Place(const std::string &subdir, const std::string &cryptoVariant)
   {
      Place(subdir, cryptoVariant, subdir);
   }
   void Copy(const std::string &from, const std::string &to)
   {
      std::string target = dir.Path() + "/" + to;
      // Creates the parent, which is everything before the last slash. With subdir
      // "lib/libcrypto.so.3" that makes a directory named like a library, as the first two search
      // shapes expect.
      Run({"mkdir", "-p", target.substr(0, target.rfind('/'))});
      Run({"cp", from, target});
   }

   static GzaTest::CommandResult Run(const std::vector<std::string> &argv)
   {
      return GzaTest::RunCommand(argv);
   }

   /* The helper's output for the arguments; its exit code in *exitCode. */
   static std::string Helper(const std::vector<std::string> &args, int *exitCode = nullptr)
   {
      std::vector<std::string> argv{kHelper};
      argv.insert(argv.end(), args.begin(), args.end());
      GzaTest::CommandResult r = Run(argv);
      if (exitCode != nullptr) {
         *exitCode = r.exitCode;
      }
      return r.output;
   }

   GzaTest::TempDir dir;
};

// Each shape holds a pair with a different defect, so the fake's name and path in the output show
// which one was taken. The third shape, lib/libcrypto.so.3, is here the directory made for the
// second and cannot be loaded as a library. That leaves the fourth, the files directly in the
// directory.
TEST_F(SSLLoadOrderTest, LibraryDirectoryShapesAreTriedInOrderSkippingUnusablePairs)
{
   /* Row 1 holds a too-old pair, row 2 a pair without version probe. */
   Place("lib/libcrypto.so.3-x86-64", "old", "lib/libssl.so.3-x86-64");
   Place("lib/libcrypto.so.3", "noversion", "lib/libssl.so.3");
   Place(".", "good");

   int exitCode;
   std::string out = Helper({"find", dir.Path()}, &exitCode);
   EXPECT_EQ(exitCode, 0) << out;
   EXPECT_TRUE(Contains(out, "found good " + dir.Path() + "/libcrypto.so.3 fake ssl " +
                                dir.Path() + "/libssl.so.3"))
      << out;

   /* Row 3 (whose file is row 2's directory) with a crypto library but no ssl library. */
   GzaTest::TempDir other;
   Run({"mkdir", "-p", other.Path() + "/lib"});
   Run({"cp", Fake("good"), other.Path() + "/lib/libcrypto.so.3"});
   // A different variant from the one in lib, so "loaded" in the output proves that the lone
   // crypto library was given up and the pair was taken from one place.
   Run({"cp", Fake("loaded"), other.Path() + "/libcrypto.so.3"});
   Run({"cp", Fake("ssl"), other.Path() + "/libssl.so.3"});
   out = Helper({"find", other.Path()});
   EXPECT_TRUE(Contains(out, "found loaded " + other.Path() + "/libcrypto.so.3")) << out;
}

TEST_F(SSLLoadOrderTest, FirstUsableShapeWins)
{
   // This is the second shape and the old pair below is the fourth, so the search must end before
   // it gets there.
   Place("lib/libcrypto.so.3", "good", "lib/libssl.so.3");
   Place(".", "old");

   std::string out = Helper({"find", dir.Path()});
   EXPECT_TRUE(Contains(out, "found good " + dir.Path() + "/lib/libcrypto.so.3/libcrypto.so.3"))
      << out;
}

TEST_F(SSLLoadOrderTest, LibrariesBesideTheProgramComeBeforeTheLibraryDirectory)
{
   Place("bin", "good");
   // The program's own directory counts, so the helper is copied next to the fakes and run from
   // there.
   Run({"cp", kHelper, dir.Path() + "/bin/helper"});
   Place("libdir", "old");
   // A usable pair as well, so only the path in the output, not the name "good", tells which place
   // won.
   Place("libdir/lib", "good");

   GzaTest::CommandResult r = Run({dir.Path() + "/bin/helper", "find", dir.Path() + "/libdir"});
   EXPECT_TRUE(Contains(r.output, "found good " + dir.Path() + "/bin/libcrypto.so.3")) << r.output;
}

TEST_F(SSLLoadOrderTest, WithoutAnyUsablePairTheSystemLibrariesAreFoundBySoname)
{
   Place("lib", "old");
   std::string out = Helper({"find", dir.Path()});
   // The helper prints "real" for a module that does not export the fake's name function. This
   // needs OpenSSL 3 installed on the system.
   EXPECT_TRUE(Contains(out, "found real ")) << out;
   EXPECT_TRUE(Contains(out, "libcrypto.so.3 real ")) << out;

   /* The whole layer then initialises on the system's OpenSSL 3. */
   GzaTest::CommandResult init =
      Run({"env", "GZA_COMMON_APPDATA=" + dir.Path(), kHelper, "init"});
   EXPECT_EQ(init.exitCode, 0) << init.output;
   EXPECT_TRUE(Contains(init.output, "initialised real ")) << init.output;
}

// With both libraries already in the process, the good pair in the library directory must not be
// chosen. Passing --preload also turns off the helper's own check that OpenSSL is not loaded yet.
TEST_F(SSLLoadOrderTest, LoadedLibrariesAreUsedAsTheyAre)
{
   Place("lib", "good");
   std::string out =
      Helper({"--preload", Fake("loaded"), "--preload", Fake("ssl"), "find", dir.Path()});
   EXPECT_TRUE(Contains(out, "found loaded " + Fake("loaded"))) << out;
}

// An old pair on disk is skipped, but one already in the process ends the search with an error,
// even though a good pair lies in the library directory.
TEST_F(SSLLoadOrderTest, TooOldLoadedLibraryStopsTheProcess)
{
   Place("lib", "good");
   int exitCode;
   std::string out = Helper({"--preload", Fake("old"), "--preload", Fake("ssl"), "find",
                             dir.Path()},
                            &exitCode);
   EXPECT_NE(exitCode, 0);
   // Matched only as far as "30", which leaves the rest of the required version open.
   EXPECT_TRUE(Contains(out, "OpenSSL library is older than our library (10002000 < 30")) << out;
}

// The fake passes the version check and so is accepted by the search, but it exports none of the
// real functions. Resolution therefore stops at the first one it looks up.
TEST_F(SSLLoadOrderTest, MissingEntryPointStopsTheResolution)
{
   Place("lib", "good");
   int exitCode;
   std::string out = Helper({"resolve", dir.Path()}, &exitCode);
   EXPECT_NE(exitCode, 0);
   EXPECT_TRUE(Contains(out, "GetProcAddress: Failed to resolve OPENSSL_init_crypto: 127")) << out;
}

TEST_F(SSLLoadOrderTest, WrapperBeforeLoadingStopsTheProcess)
{
   int exitCode;
   std::string out = Helper({"uninitialized"}, &exitCode);
   EXPECT_NE(exitCode, 0);
   EXPECT_TRUE(Contains(out, "SSL wrapper: invoked uninitialized function ERR_get_error!")) << out;
}

// Runs in this process, as a path without a slash gives no directory to derive library paths from
// and the call fails with one warning.
TEST(SSLOpenLibrariesDerived, PathWithoutDirectoryWarnsAndFails)
{
   Pendrix::Service::ScopedLogCapture capture;
   HMODULE crypto = reinterpret_cast<HMODULE>(1);
   HMODULE ssl = reinterpret_cast<HMODULE>(1);
   EXPECT_FALSE(SSLOpenLibrariesDerived("helper", SSL_CRYPTO_LIBRARY_NAME, SSL_SSL_LIBRARY_NAME,
                                        true, &crypto, &ssl));
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"SSLOpenLibrariesDerived: Valid path not specified (helper)."});
}

// The name count says how often the library name goes into the format after the directory: twice
// where it also names a subdirectory, once otherwise. The null format ends the table, so a new
// shape must go before it.
TEST(SSLLibDirPatterns, FourShapesEndedByAnEmptyRow)
{
   const SSLLibDirPattern *p = SSLLibDirPatterns();
   EXPECT_STREQ(p[0].format, "%s/lib/%s-x86-64/%s");
   EXPECT_EQ(p[0].nameCount, 2);
   EXPECT_STREQ(p[1].format, "%s/lib/%s/%s");
   EXPECT_STREQ(p[2].format, "%s/lib/%s");
   EXPECT_EQ(p[2].nameCount, 1);
   EXPECT_STREQ(p[3].format, "%s/%s");
   EXPECT_EQ(p[4].format, nullptr);
}

} // namespace
