/*
 * VHD and VHDX images as disks: text descriptors with VPCFLAT, VPCSPARSE and VHDX extent
 * lines opened through the disk handle, a differencing VHD over its parent's descriptor, and
 * a writer killed while it grows a dynamic VHD.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platformSyscall.h"
#include "ruveDod.h"
#include "support/vhdImages.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using namespace RuveDodTest;

// Without lock retries, an open that meets a lock fails at once instead of waiting.
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
// Built on kWrite, so read-only opens carry the same lock flags.
constexpr uint32_t kRead = kWrite | RUVEDOD_OPEN_RDONLY;

class VhdDiskTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS); }
   void TearDown() override
   {
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }
   std::string Path(const std::string &name) const { return mDir.File(name); }
   /* A descriptor of one extent line; the parent's name and CID when given. */
   std::string Descriptor(const std::string &name, const std::string &line, uint32_t cid,
                          const std::string &parent = "", uint32_t parentCID = 0xFFFFFFFF)
   {
      char ids[64];
      // The text takes 32 characters and its terminator, so 64 bytes are enough.
      snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", cid, parentCID);
      const std::string path = Path(name);
      // The stream is a temporary that closes with this statement, so the descriptor is complete
      // when its path is returned. Without a parent the hint line is left out and parentCID keeps
      // its default of ffffffff.
      std::ofstream(path, std::ios::binary | std::ios::trunc)
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << ids
         << "createType=\"custom\"\n"
         << (parent.empty() ? "" : "parentFileNameHint=\"" + parent + "\"\n")
         << "\n# Extent description\n" << line << "\n\n# The Disk Data Base \n#DDB\n\n";
      return path;
   }
   Bytes ReadDisk(DiskHandle handle, uint64_t sectors)
   {
      Bytes bytes(sectors * 512);
      // Requests are at most 4096 sectors, or 2 MiB: 10000 sectors are read as 4096, 4096 and
      // 1808. A failed piece stays zero and the loop goes on.
      for (uint64_t s = 0; s < sectors; s += 4096) {
         const uint64_t n = std::min<uint64_t>(4096, sectors - s);
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, s, n, bytes.data() + s * 512, nullptr,
                                                 nullptr))
            << s;
      }
      return bytes;
   }
   Bytes QemuRaw(const std::string &image, const char *format)
   {
      return QemuRawImage(image, format);
   }

   GzaTest::ScratchDir mDir{"ruvedod-vhddisk"};
};

TEST_F(VhdDiskTest, EachFormatThroughTheHandle)
{
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=fixed '" + Path("f.vhd") + "' 8M"));
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=dynamic '" + Path("d.vhd") +
                     "' 8M"));
   ASSERT_TRUE(Shell("qemu-img create -q -f vhdx -o subformat=dynamic,block_size=1M '" +
                     Path("x.vhdx") + "' 8M"));
   // The data starts 1 MiB in, which is the second block of this image, so the read below covers
   // both written and unwritten blocks.
   ASSERT_TRUE(Shell("qemu-io -f vhdx -c 'write -P 0x3c 1m 64k' '" + Path("x.vhdx") +
                     "' >/dev/null"));
   struct Case {
      const char *file;
      const char *type;
      const char *format;
   };
   for (const Case &c : {Case{"f.vhd", "VPCFLAT", "vpc"}, Case{"d.vhd", "VPCSPARSE", "vpc"}}) {
      // The line gives a size of 0, yet the whole disk is read below, so the size has to come from
      // the image itself.
      const std::string disk = Descriptor(std::string(c.file) + ".tvdk",
                                          "RW 0 " + std::string(c.type) + " \"" + c.file + "\"",
                                          0x1234);
      DiskHandle handle = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(disk.c_str(), kWrite, nullptr, &handle)) << c.type;
      Bytes data(64 * 1024);
      // The bytes run 1, 8, 15 and on through all 256 values before repeating, so data displaced
      // by a few bytes does not match.
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 3000, 128, data.data(), nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Sync(handle, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      // The conversion comes after the close, so qemu sees the finished file and gives a result
      // that does not depend on the library's own reading.
      const Bytes raw = QemuRaw(Path(c.file), c.format);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), raw.begin() + 3000 * 512)) << c.type;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(disk.c_str(), kRead, nullptr, &handle));
      EXPECT_TRUE(ReadDisk(handle, raw.size() / 512) == raw) << c.type;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   }
   const std::string vhdx = Descriptor("x.tvdk", "RDONLY 0 VHDX \"x.vhdx\"", 0x99);
   DiskHandle handle = nullptr;
   // A VHDX extent must refuse a writable open; which error it gives is left open.
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_Open(vhdx.c_str(), kWrite, nullptr, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(vhdx.c_str(), kRead, nullptr, &handle));
   const Bytes raw = QemuRaw(Path("x.vhdx"), "vhdx");
   EXPECT_TRUE(ReadDisk(handle, raw.size() / 512) == raw);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

TEST_F(VhdDiskTest, DifferencingVhdReadsThroughItsParentsDescriptor)
{
   // The parent holds 0x51 up to 3 MiB and 0x52 from 5 to 6 MiB. With blocks of 2 MiB, the child's
   // blocks 0 and 2 lie over such data, and the rest of the disk shows the parent alone.
   ASSERT_TRUE(MakeDifferencingVhd(
      mDir.Path(), "-c 'write -P 0x52 5m 1m'",
      R"({"0": [[0, 1, 1], [2, 1, 2], [7, 9, 3]], "2": [[1, 1, 5], [4095, 1, 6]]})"));
   const Bytes parentRaw = ReadWholeFile(Path("parent.raw"));
   // This CID must equal the parentCID given to the child below, which ties the two descriptors
   // together.
   Descriptor("parent.tvdk", "RW 0 VPCSPARSE \"parent.vhd\"", 0xAAAA0001);
   const std::string child = Descriptor("child.tvdk", "RW 0 VPCSPARSE \"child.vhd\"", 0xBBBB0002,
                                        "parent.tvdk", 0xAAAA0001);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(child.c_str(), kRead | RUVEDOD_OPEN_PARENT, nullptr, &handle));
   EXPECT_TRUE(ReadDisk(handle, parentRaw.size() / 512) == ReadWholeFile(Path("child.vhd.model")));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

/* A child that writes 64 KiB pieces into a dynamic VHD, reporting each acknowledged piece on
 * the pipe, is killed; every reported piece reads back, and qemu still takes the file. */
TEST_F(VhdDiskTest, AcknowledgedWritesSurviveAKilledWriter)
{
   const std::string image = Path("k.vhd");
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=dynamic '" + image + "' 256M"));
   const std::string disk = Descriptor("k.tvdk", "RW 0 VPCSPARSE \"k.vhd\"", 0x77);
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   const pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      DiskHandle handle = nullptr;
      // The child leaves by _exit on every failure, so it never runs the fixture's teardown or
      // removes the scratch directory that the parent still uses.
      if (RuveDod_Open(disk.c_str(), kWrite, nullptr, &handle) != RUVEDOD_SUCCESS) _exit(2);
      /* Pieces spread over the disk, so that most of them grow a block. */
      for (uint32_t piece = 0;; piece = (piece + 37) % 4096) {
         // The fill depends on the piece alone and is 1 to 251, never 0, so a second visit writes
         // the same bytes and a lost piece that reads as zeros is noticed. The step of 37 is odd,
         // so all 4096 pieces, which make up the 256 MiB, come up before one repeats.
         Bytes data(64 * 1024, static_cast<uint8_t>(piece % 251 + 1));
         if (RuveDod_Write(handle, uint64_t{piece} * 128, 128, data.data(), nullptr, nullptr) !=
             RUVEDOD_SUCCESS) {
            _exit(3);
         }
         // The report follows the successful write, so a number on the pipe always stands for an
         // acknowledged piece. Four bytes go through a pipe whole, never in part.
         if (write(fds[1], &piece, sizeof piece) != sizeof piece) _exit(4);
      }
   }
   // With this end closed, the writer holds the last one, and its death ends the reads below
   // instead of leaving them blocked.
   close(fds[1]);
   std::vector<uint32_t> acknowledged;
   uint32_t piece = 0;
   while (acknowledged.size() < 150 && read(fds[0], &piece, sizeof piece) == sizeof piece) {
      acknowledged.push_back(piece);
   }
   // The signal cannot be caught, so the writer has no chance to sync or close the disk.
   kill(pid, SIGKILL);
   int status = 0;
   waitpid(pid, &status, 0);
   // Reports still in the pipe when the writer died count as well, since their writes had already
   // succeeded.
   while (read(fds[0], &piece, sizeof piece) == sizeof piece) {
      acknowledged.push_back(piece);
   }
   close(fds[0]);
   ASSERT_GE(acknowledged.size(), 150u);
   EXPECT_TRUE(Shell("qemu-img info -f vpc '" + image + "' >/dev/null"));
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(disk.c_str(), kRead, nullptr, &handle));
   for (uint32_t p : acknowledged) {
      Bytes back(64 * 1024);
      ASSERT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Read(handle, uint64_t{p} * 128, 128, back.data(), nullptr, nullptr));
      // Piece 300, for example, starts at sector 38400 and must hold 50 in every byte.
      EXPECT_EQ(Bytes(64 * 1024, static_cast<uint8_t>(p % 251 + 1)), back) << p;
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

} // namespace
