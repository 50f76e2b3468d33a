/*
 * Checks how descriptor text is cut into lines and what a cloned descriptor keeps. The line tests
 * put raw bytes in a scratch file, open it as an object and pull lines until null comes back, so
 * splitting, line ends and area limits show as a caller sees them. The clone test builds its
 * source in memory and inspects the copy after the source is gone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "aiomgr/init/aioMgrInit.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

class DescriptorLineReaderTest : public ObjLibFixture {
protected:

   /* Every line the reader gives for a file of these bytes, with the final state. */
   std::vector<std::string> Lines(const std::string &bytes, uint32_t *finalState,
                                  uint64_t offset = 0, uint64_t size = 0)
   {
      const std::string path = dir.File("d.tvdk");
      // The unnamed stream closes at the end of the statement, so the bytes are in the file before
      // ObjLib_Open.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      Descriptor *desc = DescriptorAlloc(path.c_str());
      desc->embeddedOffset = offset;
      desc->embeddedSize = size;
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = FILEIO_OPEN_ACCESS_READ;
      EXPECT_EQ(ObjLib_Open(&params, &desc->object), OBJLIB_SUCCESS);
      DescriptorLineReader *reader = DescriptorAllocGetLine(desc);
      std::vector<std::string> lines;
      char *line;
      // A returned line belongs to the caller and is freed once copied; finalState tells how the
      // reading ended.
      while ((line = DescriptorFileGetLine(reader, finalState)) != nullptr) {
         lines.emplace_back(line);
         Mem_Free(line);
      }
      DescriptorFreeGetLine(reader);
      ObjLib_Close(&desc->object);
      DescriptorFree(desc);
      return lines;
   }

   GzaTest::ScratchDir dir{"gza-descriptor-lines"};
};

TEST_F(DescriptorLineReaderTest, LongLinesSplitAndLastLineKept)
{
   uint32_t state = 0;
   const auto lines = Lines(std::string(9000, 'a') + "\nlast", &state);
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[0], std::string(8192, 'a'));
   EXPECT_EQ(lines[1], std::string(808, 'a'));
   EXPECT_EQ(lines[2], "last");
   EXPECT_EQ(state, static_cast<uint32_t>(DESCRIPTOR_LINE_END));
}

TEST_F(DescriptorLineReaderTest, CrAtEndOfOneReadSwallowsLfOfTheNext)
{
   uint32_t state = 0;
   const std::string b(8000, 'b');
   const std::string c(8000, 'c');
   const std::string d(381, 'd');
   // 8000 + 1 + 8000 + 1 + 381 = 16383, so the CR is the last byte of the first 16 KiB and its LF
   // the first byte after. The pair must still end one line, not two.
   std::string bytes = b + "\n" + c + "\n" + d + "\r\nx\ry\r\n\nz";
   ASSERT_EQ(bytes[16383], '\r');
   ASSERT_EQ(bytes[16384], '\n');
   const auto lines = Lines(bytes, &state);
   EXPECT_EQ(lines, (std::vector<std::string>{b, c, d, "x", "y", "", "z"}));
}

TEST_F(DescriptorLineReaderTest, NulEndsTextAndAreaBoundsTheRead)
{
   uint32_t state = 0;
   EXPECT_EQ(Lines(std::string("a\nb\0c\n", 6), &state), (std::vector<std::string>{"a", "b"}));
   // Offset 6 skips HEADER, and the 5 bytes of the area are the lines a and bc, so TAIL stays out.
   EXPECT_EQ(Lines("HEADERa\nbc\nTAIL\n", &state, 6, 5),
             (std::vector<std::string>{"a", "bc"}));
   EXPECT_EQ(Lines("", &state), (std::vector<std::string>{}));
   EXPECT_EQ(state, static_cast<uint32_t>(DESCRIPTOR_LINE_END));
}

} // namespace

namespace {

TEST(DescriptorCloneTest, DropsKeysThatStayWithTheOriginal)
{
   Descriptor *desc = DescriptorAlloc("/disks/a.tvdk");
   desc->version = 3;
   desc->CID = 7;
   desc->changeTrackPath = Mem_StrdupOrPanic("a-ctk.tvdk");
   DescriptorAddExtent(desc, 1, 2, 8, Mem_StrdupOrPanic("\"a-flat.tvdk\" 0"));
   // fcd.snapX is near enough to fcd.snap.1 to show that the dot counts in the match: the first is
   // copied, the second dropped.
   for (const char *key : {"KMFilters", "sidecars", "iofilters", "fcd.snap.1", "fcd.snapX",
                           "adapterType"}) {
      DDB_Set(desc->ddb, key, "%s", "v");
   }
   Descriptor *copy = nullptr;
   ASSERT_EQ(DescriptorClone(desc, &copy), RUVEDOD_SUCCESS);
   // Freed first, so the checks below also show that the copy does not lean on its source's
   // memory.
   DescriptorFree(desc);
   EXPECT_EQ(copy->version, 3u);
   EXPECT_EQ(copy->CID, 7u);
   EXPECT_EQ(copy->changeTrackPath, nullptr);
   ASSERT_EQ(copy->numExtents, 1);
   EXPECT_STREQ(copy->extents[0].text, "\"a-flat.tvdk\" 0");
   char **keys = DDB_ListKeys(copy->ddb);
   std::vector<std::string> names;
   for (char **k = keys; *k != nullptr; k++) {
      names.emplace_back(*k);
      Mem_Free(*k);
   }
   Mem_Free(keys);
   EXPECT_EQ(names, (std::vector<std::string>{"adapterType", "fcd.snapX"}));
   DescriptorFree(copy);
}

} // namespace
