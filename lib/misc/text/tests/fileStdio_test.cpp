/*
 * Writes and rereads a file through File_OpenStdio, then opens the removed path to see the failure
 * in the result, errno and the last error.
 */
#include "misc/text/fileStdio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/platformError.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

TEST(FileStdioTest, OpensByPathAndReportsFailures)
{
   GzaTest::ScratchDir dir("gza-file-stdio");
   std::string path = dir.File("fileStdio_test.txt");
   FILE *f = File_OpenStdio(path.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fputs("caf\xc3\xa9", f);
   fclose(f);

   f = File_OpenStdio(path.c_str(), "r");
   ASSERT_NE(f, nullptr);
   char text[16] = {};
   EXPECT_NE(fgets(text, sizeof text, f), nullptr);
   EXPECT_STREQ(text, "caf\xc3\xa9");
   fclose(f);
   remove(path.c_str());

   // Cleared first, so the value checked below must come from the failing open.
   Platform_SetLastError(0);
   EXPECT_EQ(File_OpenStdio(path.c_str(), "r"), nullptr);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
