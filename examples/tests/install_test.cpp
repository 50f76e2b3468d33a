/*
 * The installed prefix as an outside program meets it: `cmake --install` into a scratch
 * prefix, the outside program built once from pkg-config's flags and once with
 * find_package(GrixZylAccess), each run against zylsim with nothing but the prefix's lib/ on
 * the loader's search path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/testsupport/server_process.h"
#include "tools/testsupport/zylsim_process.h"

namespace {

namespace fs = std::filesystem;

/* A shell command line run to its end; its output on failure. */
GzaTest::CommandResult Shell(const std::string &line)
{
   return GzaTest::RunCommand({"/bin/sh", "-c", line});
}

TEST(Install, OutsideProgramBuildsBothWaysFromThePrefixAndAnswersTheServer)
{
#ifdef GZA_SANITIZED_BUILD
   /* The installed libraries of such a build need the sanitizer's runtime loaded first, which
    * an outside program built from the installed flags alone does not have. */
   GTEST_SKIP() << "a sanitizer build's libraries do not load into an outside program";
#endif
   GzaTest::TempDir scratch;
   const std::string prefix = scratch.Path() + "/prefix";
   GzaTest::CommandResult install =
      GzaTest::RunCommand({"cmake", "--install", GZA_BINARY_DIR, "--prefix", prefix});
   ASSERT_EQ(install.exitCode, 0) << install.output;
   for (const char *file : {"lib/libGrixZylAccess.so", "lib/libGrixZylAccess.so.1",
                            "lib/libyoxRuveDod.so", "lib/libyoxRuveDod.so.1",
                            "include/GrixZylAccess.h", "include/ruveDod.h",
                            "bin/grixzyl-backup", "bin/grixzyl-sample",
                            "lib/pkgconfig/grixzylaccess.pc", "lib/pkgconfig/yoxruvedod.pc",
                            "lib/cmake/GrixZylAccess/GrixZylAccessConfig.cmake"}) {
      EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
   }

   const std::string source = std::string(GZA_SOURCE_DIR) + "/examples/outside";
   const std::string byPkgConfig = scratch.Path() + "/outside-pkgconfig";
   GzaTest::CommandResult cc = Shell(
      "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' && export PKG_CONFIG_PATH && "
      "cc -std=c11 -Wall -Wpedantic -Werror '" + source + "/outside.c' -o '" + byPkgConfig +
      "' $(pkg-config --cflags --libs grixzylaccess yoxruvedod)");
   ASSERT_EQ(cc.exitCode, 0) << cc.output;

   const std::string build = scratch.Path() + "/outside-build";
   GzaTest::CommandResult configure =
      GzaTest::RunCommand({"cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix});
   ASSERT_EQ(configure.exitCode, 0) << configure.output;
   GzaTest::CommandResult make = GzaTest::RunCommand({"cmake", "--build", build});
   ASSERT_EQ(make.exitCode, 0) << make.output;

   GzaTest::ZylsimProcess sim; /* the demo inventory, with its demo account */
   for (const std::string &program : {byPkgConfig, build + "/outside"}) {
      SCOPED_TRACE(program);
      GzaTest::CommandResult run = GzaTest::RunCommand(
         {"env", "-u", "LD_LIBRARY_PATH", "LD_LIBRARY_PATH=" + prefix + "/lib", program,
          std::to_string(sim.Port()), sim.Thumbprint(), "administrator@zyl.local",
          "demo-only-Pass1"});
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_NE(run.output.find("about: "), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("disk library: The operation completed successfully"),
                std::string::npos)
         << run.output;
   }
}

} // namespace
