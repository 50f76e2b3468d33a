/*
 * The "SanMp" manager over fixture disks: the volume scan of partitioned images, opens by
 * identity and volume name, path selection, busy back-off, retries on another path, the
 * aligned bounce buffers, and the refused operations.
 */
#include "blockListFerun/sanMp.h"

#include "blockListFerun/sanMpInt.h"
#include "blockListFerun/sanMpVolumes.h"
#include "blockListFerun/scsiScan.h"
#include "blockListFerun/tests/support/scsiFixture.h"
#include "platform/platformSyscall.h"
#include "public/memaligned.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using scsitest::Fixture;

// Drives the manager through its public calls against image files that play the SCSI disks, with
// time and faults under the tests' control. Unit lays out the disks, Register scans them and Open
// yields a handle for requests, in that order. Sleeps go to a recorder and the clock moves when a
// test moves it, so back-off and idle times are checked without waiting. The Faulty functions
// replace system calls and obey shared counters that tests set between requests. Failed requests
// carry 2 in the low half of the result and a system code in the upper half.
const char kIdentity[] = "SERIAL_NUM:4142434449534b2020/00003";

// Held while RecordSleep appends and while Sleeps copies, so a copy is whole even if a back-off
// runs on another thread.
std::mutex sleepsLock;
std::vector<uint32_t> sleeps;
// Nanoseconds. SetUp does not rewind it, so time moves forward from one test to the next.
std::atomic<uint64_t> clockNanos{1000000000000ull};

// Returns at once, so a back-off of several seconds costs the test nothing. The requested
// milliseconds stay in call order for comparison.
void RecordSleep(uint32_t ms) {
   std::lock_guard<std::mutex> guard(sleepsLock);
   sleeps.push_back(ms);
}

uint64_t TestClock() {
   return clockNanos.load();
}

std::vector<uint32_t> Sleeps() {
   std::lock_guard<std::mutex> guard(sleepsLock);
   return sleeps;
}

// Owns memory with the alignment that unbuffered I/O needs, filled with one byte value, and frees
// it at the end of the scope.
struct AlignedBuffer {
   AlignedBuffer(size_t n, uint8_t fill) : bytes(static_cast<uint8_t *>(Mem_AlignedMallocOrPanic(n))), size(n) {
      memset(bytes, fill, n);
   }
   ~AlignedBuffer() { Aligned_Free(bytes); }
   uint8_t *bytes;
   size_t size;
};

/* Runs a Python script on an image: sys.argv[1] is the image. */
void Python(const std::string &script, const std::filesystem::path &image) {
   const std::string command = "python3 - " + image.string();
   FILE *python = popen(command.c_str(), "w");
   ASSERT_NE(python, nullptr);
   fputs(script.c_str(), python);
   // pclose waits for the interpreter to exit, so the image is written before a scan reads it. A
   // failed assertion returns from this helper only; the calling test runs on.
   ASSERT_EQ(pclose(python), 0) << script;
}

// Feeds the partition script to the tool's standard input. Starts and sizes count 512-byte
// sectors: start=2048 is 1 MiB and size=24576 is 12 MiB. Only standard output is discarded, so
// error messages still show.
void Sfdisk(const std::string &script, const std::filesystem::path &image) {
   const std::string command = "sfdisk -q " + image.string() + " >/dev/null";
   FILE *sfdisk = popen(command.c_str(), "w");
   ASSERT_NE(sfdisk, nullptr);
   fputs(script.c_str(), sfdisk);
   ASSERT_EQ(pclose(sfdisk), 0) << script;
}

/* Faults of the "read", "pwritev" and "open" entries. */
std::atomic<int> readFaults{0};
std::atomic<int> readErrno{EBUSY};
std::atomic<int> readCalls{0};
std::string failOpenOf;

// A positive readFaults fails that many reads and counts down, a negative one fails every read
// until it is reset, and 0 lets reads through. With 4, four calls return -1 with readErrno and the
// fifth reaches the disk.
ssize_t FaultyRead(int fd, void *buf, size_t count) {
   readCalls++;
   if (readFaults.load() != 0) {
      if (readFaults.load() > 0) {
         readFaults--;
      }
      errno = readErrno.load();
      return -1;
   }
   // Goes on to the standard entry, since calling the replaced one would lead back here without
   // end.
   return Platform_SyscallStandard<PlatformReadFn>("read")(fd, buf, count);
}

std::atomic<int> writeFaults{0};

// Counts as FaultyRead does, but the error is EBUSY throughout. SetUp leaves writeFaults alone, so
// a test that makes it negative has to put it back to 0.
ssize_t FaultyPwritev(int fd, const struct iovec *iov, int count, off_t offset) {
   if (writeFaults.load() != 0) {
      if (writeFaults.load() > 0) {
         writeFaults--;
      }
      errno = EBUSY;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
}

// Fails one exact path, or with "*" the O_DIRECT opens. Because other opens still work, the probe
// can identify a disk none of whose paths the manager can then open.
int FaultyOpen(const char *path, int flags, mode_t mode) {
   /* "*": every unbuffered open, which is SanMp's and not the device probe's. */
   if (!failOpenOf.empty() &&
       (failOpenOf == path || (failOpenOf == "*" && (flags & O_DIRECT) != 0))) {
      errno = ENOENT;
      return -1;
   }
   return Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags, mode);
}

class SanMpTest : public ::testing::Test {
protected:
   // The hooks go in before a test calls Register, because registering already reads the disks.
   void SetUp() override {
      sleeps.clear();
      readFaults = 0;
      readErrno = EBUSY;
      failOpenOf.clear();
      SanMp_SetSleepForTest(RecordSleep);
      SanMp_SetClockForTest(TestClock);
   }
   // Runs while the fixture still exists, as members are destroyed later. The hooks come out last,
   // so both releases still see the test clock and the recorder. A test that released the manager
   // itself has set the pointer to null.
   void TearDown() override {
      if (manager != nullptr) {
         AIOMgr_Release(manager);
      }
      ScsiScan_ReleaseDeviceList();
      SanMp_SetSleepForTest(nullptr);
      SanMp_SetClockForTest(nullptr);
   }

   /* One unit with serial "ABC" and LUN 3 behind each of the given disks. */
   void Unit(const std::vector<std::string> &names, uint64_t bytes = 8 << 20) {
      fixture.AddHost(0);
      int target = 0;
      for (const std::string &name : names) {
         // The names "sda" and "sdb" become 0:0:0:3 and 0:0:1:3. Serial and LUN make up the
         // identity, so the differing targets end up as two paths of one device.
         fixture.AddDisk("0:0:" + std::to_string(target++) + ":3", name, bytes);
         fixture.Answer(name, scsitest::SerialUnit("ABC"));
      }
   }

   void Register() {
      // Registration scans the disks as they are at this moment, so partitions and volume headers
      // must be written first.
      manager = AIOMgr_Register(&aioMgrSanMpOps);
      ASSERT_TRUE(manager->initialized);
   }

   // Checks the open against want and returns whatever handle the call left; callers that expect a
   // failure ignore it. The manager is named in lower case here, and the lookup still has to find
   // it.
   AIOMgrHandle *Open(const char *name, AIOMgrError want = 0) {
      AIOMgrHandle *handle = nullptr;
      EXPECT_EQ(AIOMgr_Open(&handle, name, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0,
                            "sanmp"),
                want)
         << name;
      return handle;
   }

   Fixture fixture;
   AIOMgrManager *manager = nullptr;
};

TEST_F(SanMpTest, VolumeScanNamesAFileSystemOnAnMbrPartition) {
   Unit({"sda"}, 16 << 20);
   Sfdisk("label: dos\nstart=2048, size=24576, type=fb\n", fixture.DevPath("sda"));
   // The header lies 2 MiB into the partition, at 3 MiB on the disk, with its id at byte 9 and its
   // label at byte 29. The label fills all 128 bytes without a terminator and more text follows,
   // so a reader that looked for a zero byte would run into the tail.
   Python("import struct, sys\n"
          "f = open(sys.argv[1], 'r+b')\n"
          "f.seek(2048 * 512 + (2 << 20))\n"
          "label = b'datastore1' + b'\\xff' * 118\n"
          "f.write(struct.pack('<IIx16s4x128s', 0x2FABF15E, 5, bytes(range(1, 17)), label))\n"
          "f.write(b'tail beyond the label')\n",
          fixture.DevPath("sda"));
   Register();
   EXPECT_TRUE(fixture.Logged("Found 1 partition(s) on this device."));
   EXPECT_TRUE(fixture.Logged("Partition #1 is a Kravo partition."));
   EXPECT_TRUE(fixture.Logged("Looking for Kravo3 signature."));

   // Built from id bytes 1 to 16: two 32-bit groups and one 16-bit group in little-endian order,
   // so 09 0a becomes 0a09, then the last six bytes as they stand.
   const char name[] = "KRAVO:04030201-08070605-0a09-0b0c0d0e0f10";
   ScsiDevice *device = ScsiScan_FindDevice(name);
   ASSERT_NE(device, nullptr);
   EXPECT_STREQ(device->identity, kIdentity);
   ASSERT_NE(device->volumes, nullptr);
   EXPECT_EQ(device->volumes->kind, SANMP_VOLUME_FS);
   EXPECT_EQ(device->volumes->offset, 2048u * 512);
   /* The label is its 128 bytes, cut there and terminated. */
   EXPECT_EQ(strlen(device->volumes->label), 128u);
   EXPECT_EQ(strncmp(device->volumes->label, "datastore1\xff", 11), 0);
   ScsiScan_FreeDevice(&device);
   EXPECT_EQ(fixture.Count("Found an Hyx Kravo v5 signature for filesystem \"datastore1"), 1);

   AIOMgrHandle *handle = Open(name);
   ASSERT_NE(handle, nullptr);
   uint64_t size = 0;
   EXPECT_EQ(AIOMgr_GetSize(handle, &size), 0u);
   // A handle opened by volume name covers the whole 16 MiB disk, not the 12 MiB partition.
   EXPECT_EQ(size, 16u << 20);
   EXPECT_TRUE(AIOMgr_IsHandleAsync(handle));
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(SanMpTest, VolumeScanNamesValidLogicalVolumesOnAGptPartition) {
   Unit({"sda"}, 16 << 20);
   Sfdisk("label: gpt\nstart=2048, size=24576, type=5C7D1E90-2B4A-4C61-8E3F-71A9D2B04C36\n",
          fixture.DevPath("sda"));
   // The LVM header sits 1 MiB into the partition and announces two volumes. Their 512-byte
   // records follow at 0x100200, one sector after the header, each with its state at byte 16, name
   // at 20, id at 84 and number at 100. State 1 is accepted, while state 7 gets the volume
   // ignored.
   Python("import struct, sys\n"
          "f = open(sys.argv[1], 'r+b')\n"
          "base = 2048 * 512\n"
          "f.seek(base + (1 << 20))\n"
          "f.write(struct.pack('<II94xI24x16s', 0xC001D00D, 5, 2, bytes(range(0x21, 0x31))))\n"
          "f.seek(base + 0x100200)\n"
          "f.write(struct.pack('<16xI64s16sI', 1, b'lv-good', bytes(range(0x41, 0x51)), 0x2a)"
          ".ljust(512, b'\\0'))\n"
          "f.write(struct.pack('<16xI64s16sI', 7, b'lv-resig', bytes(range(0x61, 0x71)), 1)"
          ".ljust(512, b'\\0'))\n"
          /* A file-system header too, which the logical volumes hide. */
          "f.seek(base + (2 << 20))\n"
          "f.write(struct.pack('<IIx16s4x128s', 0x2FABF15E, 5, bytes(16), b'hidden'))\n",
          fixture.DevPath("sda"));
   Register();
   EXPECT_TRUE(fixture.Logged("Found an Hyx LVM v5 signature on partition 1."));
   EXPECT_TRUE(fixture.Logged("Found logical volume lv-good."));
   EXPECT_TRUE(fixture.Logged("Ignoring logical volume lv-resig on partition 1. The volume is "
                              "invalid or being resignatured."));
   // Once a usable LVM header is found, the file-system header further on is not even looked for.
   EXPECT_FALSE(fixture.Logged("Looking for Kravo3 signature."));

   // The group's id, the volume's id and the volume's number in hexadecimal, here 0x2a. Both ids
   // use the same byte order as a file-system name.
   const char name[] = "LVID:24232221-28272625-2a29-2b2c2d2e2f30/44434241-48474645-4a49-"
                       "4b4c4d4e4f50/2a";
   ScsiDevice *device = ScsiScan_FindDevice(name);
   ASSERT_NE(device, nullptr);
   ASSERT_NE(device->volumes, nullptr);
   // One entry only: neither the ignored volume nor the hidden file system is listed.
   EXPECT_EQ(device->volumes->next, nullptr);
   EXPECT_EQ(device->volumes->kind, SANMP_VOLUME_LVM);
   EXPECT_STREQ(device->volumes->label, "lv-good");
   ScsiScan_FreeDevice(&device);

   AIOMgrHandle *handle = Open(name);
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(SanMpTest, VolumeScanBoundsOfTheHeaders) {
   Unit({"sda"}, 32 << 20);
   Sfdisk("label: dos\nstart=2048, size=12288, type=fb\nstart=16384, size=12288, type=fb\n"
          "start=32768, size=12288, type=fb\n",
          fixture.DevPath("sda"));
   // Partitions start at 1, 8 and 16 MiB. The table position is a 32-bit value at byte 202 of the
   // LVM header and counts from that header, so 0x400 puts the first record 1 KiB behind it.
   Python("import struct, sys\n"
          "f = open(sys.argv[1], 'r+b')\n"
          "def lvm(sector, version, count, table):\n"
          "    f.seek(sector * 512 + (1 << 20))\n"
          "    f.write(struct.pack('<II94xI24x16s56xI', 0xC001D00D, version, count, bytes(16), table))\n"
          "def lv(at, state, name, number):\n"
          "    f.seek(at)\n"
          "    f.write(struct.pack('<16xI64s16sI', state, name, bytes(range(16)), number))\n"
          /* Version 6 keeps its table where its header says. */
          "lvm(2048, 6, 1, 0x400)\n"
          "lv(2048 * 512 + (1 << 20) + 0x400, 1, b'v6-volume', 3)\n"
          /* Version 6 holds one volume at most; version 7 is unknown: both fall back. */
          "lvm(16384, 6, 2, 0x400)\n"
          "lvm(32768, 7, 1, 0)\n"
          "f.seek(32768 * 512 + (2 << 20))\n"
          "f.write(struct.pack('<IIx16s4x128s', 0x2FABF15E, 15, bytes(16), b'too-new'))\n",
          fixture.DevPath("sda"));
   Register();
   EXPECT_TRUE(fixture.Logged("Found an Hyx LVM v6 signature on partition 1."));
   EXPECT_TRUE(fixture.Logged("Found logical volume v6-volume."));
   // Partition 2 fails on its count of 2 and has no file-system header to fall back on. Partition
   // 3 has one, but its version 15 is refused as well. Neither failure stops the scan from keeping
   // the volume of partition 1.
   EXPECT_TRUE(fixture.Logged("No Kravo or LVM signatures found on partition 2."));
   EXPECT_TRUE(fixture.Logged("No Kravo or LVM signatures found on partition 3."));
   EXPECT_FALSE(fixture.Logged("too-new"));
   ScsiDevice *device = ScsiScan_FindDevice(kIdentity);
   ASSERT_NE(device, nullptr);
   ASSERT_NE(device->volumes, nullptr);
   EXPECT_EQ(device->volumes->next, nullptr);
   EXPECT_STREQ(device->volumes->name, "LVID:00000000-00000000-0000-000000000000/03020100-"
                                       "07060504-0908-0a0b0c0d0e0f/3");
   ScsiScan_FreeDevice(&device);
}

TEST_F(SanMpTest, OpensByIdentityAndRefusesWhatItDoesNotDo) {
   Unit({"sda"});
   Register();
   EXPECT_TRUE(fixture.Logged("No partitions could be found on this device."));
   // The upper half of the expected result is the system code: 0x20002 is code 2 over a low half
   // of 2, and the refusals below carry codes 1 and 5.
   Open("SERIAL_NUM:nothing/3", 0x20002);
   EXPECT_TRUE(fixture.Logged("No path to device SERIAL_NUM:nothing/3 found."));

   AIOMgrHandle *handle = Open("SERIAL_NUM:4142434449534b2020/3");
   ASSERT_NE(handle, nullptr);
   EXPECT_TRUE(fixture.Logged("Now using Path " + fixture.DevPath("sda").string() + "."));
   fixture.ClearLines();
   // Only the two refused calls run while system calls are logged. The empty log shows that they
   // are turned down before anything reaches the disk.
   Platform_SyscallLogStart();
   EXPECT_EQ(AIOMgr_Truncate(handle, 0), 0x10002u);
   uint32_t returned = 0;
   EXPECT_EQ(AIOMgr_Ioctl(handle, 1, nullptr, 0, nullptr, 0, &returned), 0x50002u);
   Platform_SyscallLogStop();
   EXPECT_EQ(Platform_SyscallLog(), std::vector<std::string>{});
   EXPECT_EQ(fixture.Lines(), (std::vector<std::string>{
                                 "Truncating a SAN device (SanMp) is not supported.",
                                 "ioctls on SAN devices (SanMp) are not supported."}));
   uint32_t flags = 0;
   EXPECT_EQ(AIOMgr_GetOpenFlags(handle, &flags), 0u);
   EXPECT_NE(flags & FILEIO_OPEN_UNBUFFERED, 0u);
   EXPECT_FALSE(AIOMgr_SupportsFileSize(handle, 1));
   EXPECT_FALSE(AIOMgr_Wait(handle, 0, 0));
   EXPECT_EQ(AIOMgr_SetAllocSize(handle, 1, nullptr, nullptr), 14u);

   /* A write and a read back through a callback, in aligned buffers as unbuffered I/O wants. */
   AlignedBuffer data(1 << 20, 0x5A);
   struct iovec out = {data.bytes, data.size};
   // Without a callback the call finishes the transfer and returns 0. The read below passes one
   // and gets 1, yet done is checked straight afterwards, so the callback must have run before the
   // call returned.
   EXPECT_EQ(AIOMgr_Queue(handle, &out, 1, 1, 4096, data.size, 0, nullptr, nullptr), 0u);
   AlignedBuffer back(1 << 20, 0);
   struct iovec in = {back.bytes, back.size};
   struct Done {
      int calls = 0;
      uint64_t bytes = 0;
      AIOMgrError result = 99;
   } done;
   // A lambda without captures converts to the plain function pointer the call takes, so its state
   // travels through the data argument.
   auto callback = [](void *data, uint32_t arg, uint64_t bytes, AIOMgrError result) {
      Done *d = static_cast<Done *>(data);
      d->calls++;
      d->bytes = bytes;
      d->result = result;
      EXPECT_EQ(arg, 7u);
   };
   EXPECT_EQ(AIOMgr_Queue(handle, &in, 1, 0, 4096, back.size, 7, callback, &done), 1u);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.bytes, back.size);
   EXPECT_EQ(done.result, 0u);
   EXPECT_EQ(memcmp(back.bytes, data.bytes, data.size), 0);
   EXPECT_EQ(AIOMgr_Sync(handle), 0u);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);

   fixture.ClearLines();
   AIOMgr_Release(manager);
   // Keeps TearDown from releasing the manager a second time.
   manager = nullptr;
   EXPECT_EQ(fixture.Lines(),
             (std::vector<std::string>{"Releasing SCSI disk device list.",
                                       "AIOMGR-U : stat o=2 r=1 w=1 i=0 br=1048576 bw=1048576"}));
}

TEST_F(SanMpTest, BusyDeviceIsRetriedWithTheBackOff) {
   Unit({"sda"});
   Register();
   ASSERT_TRUE(Platform_SyscallReplace("read", FaultyRead));
   // Both errors count as a busy device and take the same back-off; only the code in the final
   // result differs. Each round opens a new handle because the previous one ends without a path.
   for (int error : {EBUSY, EIO}) {
      SCOPED_TRACE(error);
      AIOMgrHandle *handle = Open(kIdentity);
      ASSERT_NE(handle, nullptr);
      SanMpPrivate *p = static_cast<SanMpPrivate *>(handle->privateData);
      AlignedBuffer buffer(64 << 10, 0);
      struct iovec in = {buffer.bytes, buffer.size};

      sleeps.clear();
      readErrno = error;
      readFaults = 4;
      // Four failures cost four pauses and the fifth attempt succeeds, so the caller sees no error
      // and the path stays good.
      EXPECT_EQ(AIOMgr_Queue(handle, &in, 1, 0, 0, buffer.size, 0, nullptr, nullptr), 0u);
      EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{50, 50, 50, 50}));
      EXPECT_EQ(p->pathGood, 1);

      sleeps.clear();
      fixture.ClearLines();
      readFaults = -1;
      const AIOMgrError want = error == EBUSY ? (170u << 16 | 2) : (1117u << 16 | 2);
      EXPECT_EQ(AIOMgr_Queue(handle, &in, 1, 0, 0, buffer.size, 0, nullptr, nullptr), want);
      EXPECT_EQ(p->pathGood, 0);
      const std::vector<uint32_t> slept = Sleeps();
      /* 16 rounds for the request, 16 for the test read of the new selection, and the pause. */
      ASSERT_EQ(slept.size(), 33u);
      // Checks the rounds of the request itself. Up to round 5 the wait is 50 ms. From round 6 a
      // multiple from 1 to 16 of a doubling step is added: round 6 has step 12 and waits 62 to 242
      // ms, round 10 has step 192 and waits 242 to 3122 ms. The step stays at 192 from then on.
      for (uint32_t a = 0; a < 16; a++) {
         const uint32_t ms = slept[a];
         if (a <= 5) {
            EXPECT_EQ(ms, 50u) << a;
         } else if (a <= 10) {
            const uint32_t k = a - 5;
            EXPECT_TRUE(ms >= (6u << k) + 50 && ms <= (96u << k) + 50 && (ms - 50) % (6u << k) == 0)
               << a << " " << ms;
         } else {
            EXPECT_TRUE(ms >= 192 + 50 && ms <= 192 * 16 + 50 && (ms - 50) % 192 == 0)
               << a << " " << ms;
         }
      }
      EXPECT_EQ(slept.back(), 1000u);
      const std::string busy = "Failed to issue SCSI command on bus 0, target 0, LUN 3 mapped to "
                               "device " + fixture.DevPath("sda").string() +
                               ". Device remains busy. Giving up after 16 retries.";
      // Once for the request and once for the test read made while looking for another path.
      EXPECT_EQ(fixture.Count(busy), 2);
      EXPECT_TRUE(fixture.Logged("Path " + fixture.DevPath("sda").string() +
                                 " seems to be inactive, ignoring."));
      EXPECT_TRUE(fixture.Logged("No active paths found."));
      EXPECT_TRUE(fixture.Logged("Failed to read from, Error was 2 (" +
                                 std::to_string(want >> 16) + ")"));
      /* No path is left: requests fail at once. */
      readFaults = 0;
      EXPECT_EQ(AIOMgr_Queue(handle, &in, 1, 0, 0, buffer.size, 0, nullptr, nullptr) & 0xFF, 2u);
      // Closing also reports the failure, as the handle has no open path. The mask compares the
      // low byte alone and leaves the system code open.
      EXPECT_EQ(AIOMgr_Close(handle) & 0xFF, 2u);
   }
}

TEST_F(SanMpTest, BusyWritesAreRetriedToo) {
   Unit({"sda"});
   Register();
   AIOMgrHandle *handle = Open(kIdentity);
   ASSERT_NE(handle, nullptr);
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FaultyPwritev));
   AlignedBuffer data(8192, 0xC3);
   struct iovec out = {data.bytes, data.size};
   writeFaults = 2;
   EXPECT_EQ(AIOMgr_Queue(handle, &out, 1, 1, 1 << 20, data.size, 0, nullptr, nullptr), 0u);
   EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{50, 50}));
   AlignedBuffer back(8192, 0);
   struct iovec in = {back.bytes, back.size};
   EXPECT_EQ(AIOMgr_Queue(handle, &in, 1, 0, 1 << 20, back.size, 0, nullptr, nullptr), 0u);
   EXPECT_EQ(memcmp(back.bytes, data.bytes, data.size), 0);

   /* Always busy: the write gives up, and the new selection's test read still answers. */
   sleeps.clear();
   fixture.ClearLines();
   writeFaults = -1;
   // Reads still work, so the test read accepts the same path again and the write gets a second
   // set of 16 rounds before it fails. A path remains at the end, which is why the close below
   // succeeds.
   EXPECT_EQ(AIOMgr_Queue(handle, &out, 1, 1, 0, data.size, 0, nullptr, nullptr), 170u << 16 | 2);
   EXPECT_EQ(Sleeps().size(), 32u); /* 16 rounds, then 16 more on the path chosen again */
   EXPECT_TRUE(fixture.Logged("Failed to write to, Error was 2 (170)"));
   EXPECT_TRUE(fixture.Logged("Now using Path " + fixture.DevPath("sda").string() + "."));
   writeFaults = 0;
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(SanMpTest, APathThatCannotBeOpenedOrFailsIsReplacedByTheNext) {
   Unit({"sda", "sdb"});
   Register();
   /* The last device found is path 0. */
   ScsiDevice *device = ScsiScan_FindDevice(kIdentity);
   ASSERT_NE(device, nullptr);
   ASSERT_EQ(device->numPaths, 2);
   const std::string first = device->paths[0].devicePath;
   const std::string second = device->paths[1].devicePath;
   // The paths were copied into strings first, because the record that holds them is released
   // here.
   ScsiScan_FreeDevice(&device);
   EXPECT_EQ(first, fixture.DevPath("sdb").string());

   ASSERT_TRUE(Platform_SyscallReplace("open", FaultyOpen));
   failOpenOf = first;
   fixture.ClearLines();
   AIOMgrHandle *handle = Open(kIdentity);
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(fixture.Lines(), (std::vector<std::string>{
                                 "Attempting to open " + std::string(kIdentity) + ".",
                                 "Evaluating 2 paths.", "Trying to open path " + first + ".",
                                 "Path " + first + " could not be opened.",
                                 "Trying to open path " + second + ".",
                                 "Now using Path " + second + "."}));
   failOpenOf.clear();

   /* No path opens: no handle, and the scan of the disk names nothing. */
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
   failOpenOf = "*";
   fixture.ClearLines();
   // The device is known from the scan, so the failure comes from its paths and has code 5, unlike
   // the code 2 of an unknown name.
   Open(kIdentity, 0x50002);
   EXPECT_TRUE(fixture.Logged("No active paths found."));
   EXPECT_TRUE(fixture.Logged("No active paths to device " + std::string(kIdentity) + " found."));
   ASSERT_EQ(ScsiScan_BuildDeviceList(), 0u);
   EXPECT_TRUE(fixture.Logged("Could not scan for partitions on device. No Kravo names will be "
                              "associated with this device."));
   failOpenOf.clear();
   handle = Open(kIdentity);
   ASSERT_NE(handle, nullptr);
   EXPECT_TRUE(fixture.Logged("Now using Path " + first + "."));

   /* A read error that is not busy: one retry on the next path (from 0 on to 1). */
   ASSERT_TRUE(Platform_SyscallReplace("read", FaultyRead));
   readErrno = ENXIO;
   // One fault is used up by the request's own read. The test read on the second path and the
   // repeated request then reach the disk.
   readFaults = 1;
   fixture.ClearLines();
   AlignedBuffer buffer(4096, 0);
   struct iovec in = {buffer.bytes, buffer.size};
   EXPECT_EQ(AIOMgr_Queue(handle, &in, 1, 0, 0, buffer.size, 0, nullptr, nullptr), 0u);
   EXPECT_TRUE(fixture.Logged("Now using Path " + second + "."));
   // Nothing clears the list during this test, so it also shows that the failed opens above caused
   // no pause.
   EXPECT_EQ(Sleeps(), std::vector<uint32_t>{});
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(SanMpTest, UnalignedReadsGoThroughTheBounceBuffers) {
   Unit({"sda"}, 8 << 20);
   {
      std::ofstream image(fixture.DevPath("sda"), std::ios::binary | std::ios::in);
      for (int i = 0; i < (6 << 20); i++) {
         image.put(static_cast<char>(i * 7));
      }
   }
   Register();
   AIOMgrHandle *handle = Open(kIdentity);
   ASSERT_NE(handle, nullptr);
   uint32_t allocated = 0, inUse = 0;
   SanMpAlignedPoolCounts(&allocated, &inUse);
   // The pool may already hold a buffer at this point. The first unaligned read must then reuse
   // it, and allocates one only if the pool was empty.
   const uint32_t before = allocated;

   std::vector<uint8_t> storage((5 << 20) + 64);
   uint8_t *unaligned = storage.data() + 1;
   fixture.ClearLines();
   struct iovec one = {unaligned, 1 << 20};
   EXPECT_EQ(AIOMgr_Queue(handle, &one, 1, 0, 512, 1 << 20, 0, nullptr, nullptr), 0u);
   for (int i : {0, 1, 4095, (1 << 20) - 1}) {
      EXPECT_EQ(unaligned[i], static_cast<uint8_t>((512 + i) * 7)) << i;
   }
   SanMpAlignedPoolCounts(&allocated, &inUse);
   EXPECT_EQ(allocated, before == 0 ? 1u : before);
   EXPECT_EQ(inUse, 0u);

   /* Two vectors behind an unaligned first buffer are bounced whole. */
   struct iovec two[2] = {{unaligned, 3 << 20}, {unaligned + (3 << 20), 2 << 20}};
   // The vectors are adjacent in memory, so the checks use one index across both, including the
   // last byte of the first and the first byte of the second.
   EXPECT_EQ(AIOMgr_Queue(handle, two, 2, 0, 0, 5 << 20, 0, nullptr, nullptr), 0u);
   for (int i : {0, (3 << 20) - 1, 3 << 20, (5 << 20) - 1}) {
      EXPECT_EQ(unaligned[i], static_cast<uint8_t>(i * 7)) << i;
   }
   EXPECT_EQ(fixture.Count("san transport detected use of unaligned buffers. Performance may be "
                           "improved if buffers are aligned to a disk block size boundary."),
             1);
   // Still the count from before the 5 MiB read. That it is unchanged afterwards shows that a
   // request of this size adds no buffer to the pool.
   const uint32_t afterLarge = allocated;
   SanMpAlignedPoolCounts(&allocated, &inUse);
   EXPECT_EQ(allocated, afterLarge);
   EXPECT_EQ(inUse, 0u);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);

   /* Two pooled buffers; the one idle for more than a second is freed at the next release. */
   bool pooledA = false, pooledB = false;
   // The flag tells the caller whether the memory belongs to the pool, and it has to be handed
   // back with the pointer. Requests of 1 MiB and 4 MiB are both served from the pool.
   void *a = SanMpAlignedPoolMalloc(1 << 20, &pooledA);
   void *b = SanMpAlignedPoolMalloc(4 << 20, &pooledB);
   ASSERT_TRUE(pooledA && pooledB);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
   SanMpAlignedPoolCounts(&allocated, &inUse);
   EXPECT_EQ(inUse, 2u);
   const uint32_t full = allocated;
   SanMpAlignedPoolFree(b, true);
   clockNanos += 1000000000;
   SanMpAlignedPoolFree(a, true);
   SanMpAlignedPoolCounts(&allocated, &inUse);
   EXPECT_EQ(allocated, full); /* exactly one second is not yet idle */
   // Has to return the buffer released last, so that b stays idle. At the next release b has been
   // idle for 1000000001 ns, just over the limit, and is freed; had b been taken instead, nothing
   // would be old enough.
   a = SanMpAlignedPoolMalloc(1 << 20, &pooledA);
   clockNanos += 1;
   SanMpAlignedPoolFree(a, true);
   SanMpAlignedPoolCounts(&allocated, &inUse);
   EXPECT_EQ(allocated, full - 1);
   EXPECT_EQ(inUse, 0u);
}

} // namespace
