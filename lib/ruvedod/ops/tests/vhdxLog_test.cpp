/*
 * The log replayed in memory, on files whose log entries the tests write themselves: the
 * active sequence, the order in which descriptors win, entries that wrap, and the cases that
 * need repair.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "misc/codec/crc32.h"
#include "objlib/objLib.h"
#include "ruveDod.h"
#include "ruvedod/formats/vhdx/vhdx.h"
#include "ruvedod/formats/vhdx/vhdxLogUtil.h"
#include "support/vhdImages.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using namespace RuveDodTest;

/* Log entries written by the test into a plain file, replayed through the log reader. */
class VhdxLogTest : public VhdExtentTest {
protected:
   void SetUp() override
   {
      VhdExtentTest::SetUp();
      Crc32c_InitTables();
   }
   static constexpr uint64_t kLogOffset = 1 << 20;
   static constexpr uint32_t kLogLength = 64 * 1024;
   struct Descriptor {
      bool zero;
      uint64_t fileOffset;
      uint64_t length;   /* zero descriptors */
      uint8_t fill;      /* data descriptors */
   };
   VhdxGuid mGuid = VhdxMakeGuid(0x12345678, 0x9ABC, 0xDEF0, 0x0102030405060708);
   Bytes mFile = Bytes(2 << 20, 0xEE);

   /* Writes one entry at a log sector (wrapping), with its CRC. */
   void Entry(uint64_t sector, uint64_t seq, uint32_t tailSector,
              const std::vector<Descriptor> &descriptors, uint64_t flushed = 0,
              const VhdxGuid *guid = nullptr)
   {
      const uint32_t descSectors = static_cast<uint32_t>((descriptors.size() + 2 + 127) / 128);
      uint32_t dataSectors = 0;
      for (const Descriptor &d : descriptors) dataSectors += d.zero ? 0 : 1;
      Bytes e((descSectors + dataSectors) * 4096, 0);
      Put32(e, 0, VhdxSignature("loge"));
      Put32(e, 8, static_cast<uint32_t>(e.size()));
      Put32(e, 12, tailSector * 4096);
      Put64(e, 16, seq);
      Put32(e, 24, static_cast<uint32_t>(descriptors.size()));
      memcpy(e.data() + 32, (guid != nullptr ? *guid : mGuid).bytes, 16);
      Put64(e, 48, flushed);
      Put64(e, 56, flushed);
      uint32_t data = descSectors;
      for (size_t i = 0; i < descriptors.size(); i++) {
         const Descriptor &d = descriptors[i];
         const size_t at = 64 + 32 * i;
         Put32(e, at, VhdxSignature(d.zero ? "zero" : "desc"));
         Put64(e, at + 16, d.fileOffset);
         Put64(e, at + 24, seq);
         if (d.zero) {
            Put64(e, at + 8, d.length);
            continue;
         }
         /* Leading 8 and trailing 4 bytes live in the descriptor. */
         memset(e.data() + at + 4, d.fill, 4);
         memset(e.data() + at + 8, d.fill, 8);
         const size_t s = data++ * 4096;
         Put32(e, s, VhdxSignature("data"));
         Put32(e, s + 4, static_cast<uint32_t>(seq >> 32));
         memset(e.data() + s + 8, d.fill, 4084);
         Put32(e, s + 4092, static_cast<uint32_t>(seq));
      }
      Put32(e, 4, Crc32c_Update(0, e.data(), e.size()));
      for (size_t i = 0; i < e.size(); i++) {
         mFile[kLogOffset + (sector * 4096 + i) % kLogLength] = e[i];
      }
   }
   /* Loads the log of the file; the replay is freed by the caller. */
   RuveDodError Load(VhdxLogReplay *replay, uint32_t *handle)
   {
      WriteWholeFile(Path("log.bin"), mFile);
      ObjLibOpenParams params = {};
      const std::string path = Path("log.bin");
      params.path = path.c_str();
      params.flags = 1;
      params.ioMgrName = "Simple";
      EXPECT_EQ(OBJLIB_SUCCESS, ObjLib_Open(&params, handle));
      VhdxHeader header = {};
      header.logGuid = mGuid;
      header.logOffset = kLogOffset;
      header.logLength = kLogLength;
      return VhdxLoadLog(*handle, "log.bin", &header, replay);
   }
   Bytes ReadThrough(uint64_t offset, uint64_t bytes)
   {
      VhdxLogReplay replay;
      uint32_t handle = 0;
      EXPECT_EQ(RUVEDOD_SUCCESS, Load(&replay, &handle));
      Bytes out(bytes);
      EXPECT_EQ(RUVEDOD_SUCCESS, VhdxLogRead(handle, &replay, offset, bytes, out.data()));
      VhdxFreeLog(&replay);
      ObjLib_Close(&handle);
      return out;
   }
   RuveDodError LoadResult(const char *logged)
   {
      VhdxLogReplay replay;
      uint32_t handle = 0;
      GzaTest::StartLogRecording();
      RuveDodError result = Load(&replay, &handle);
      GzaTest::StopLogRecording();
      VhdxFreeLog(&replay);
      ObjLib_Close(&handle);
      EXPECT_FALSE(GzaTest::LoggedLinesStartingWith(std::string("RUVEDOD-Vhdx: ") + logged)
                      .empty())
         << logged;
      return result;
   }
};

TEST_F(VhdxLogTest, LaterDescriptorsWinAndZerosSurroundData)
{
   /* Two entries of one sequence: the second data descriptor for 8K wins over the first;
    * a zero range around a data range reads zeros, the data, zeros. */
   Entry(0, 10, 0, {{false, 8192, 0, 0x01}, {true, 64 * 1024, 12288, 0}});
   Entry(2, 11, 0, {{false, 8192, 0, 0x02}, {false, 64 * 1024 + 4096, 0, 0x03}});
   Bytes expected(6 * 4096, 0xEE);
   std::fill_n(expected.begin() + 8192, 4096, 0x02);
   EXPECT_EQ(expected, ReadThrough(0, 6 * 4096));
   Bytes around(5 * 4096, 0);
   std::fill_n(around.begin(), 4096, 0xEE);
   std::fill_n(around.begin() + 2 * 4096, 4096, 0x03);
   std::fill_n(around.begin() + 4 * 4096, 4096, 0xEE);
   EXPECT_EQ(around, ReadThrough(60 * 1024, 5 * 4096));
}

TEST_F(VhdxLogTest, AnEntryWrappingTheLogEndIsReassembled)
{
   /* 15 sectors of the 16-sector log hold an older sequence; the active one wraps. */
   Entry(15, 20, 15, {{false, 4096, 0, 0x44}});
   EXPECT_EQ(Bytes(4096, 0x44), ReadThrough(4096, 4096));
}

TEST_F(VhdxLogTest, NoActiveSequenceOrATruncatedFileNeedsRepair)
{
   const VhdxGuid other = VhdxMakeGuid(1, 2, 3, 4);
   Entry(0, 10, 0, {{false, 8192, 0, 0x01}}, 0, &other);
   Entry(2, 11, 0, {{false, 8192, 0, 0x02}}, 0, &other);
   EXPECT_EQ(RUVEDOD_NEEDSREPAIR, LoadResult("Could not find an active sequence in the log."));
   Entry(0, 10, 0, {{false, 8192, 0, 0x01}}, 3 << 20);
   EXPECT_EQ(RUVEDOD_NEEDSREPAIR, LoadResult("File has been truncated."));
}

} // namespace
