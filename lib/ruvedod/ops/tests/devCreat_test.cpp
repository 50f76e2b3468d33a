/*
 * Partition lists of raw-device disks: read through a callback over an image, from a drive
 * behind a replaceable device root, from a link's extents, and the check an open makes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/win32/w32util.h"
#include "partition/partition.h"
#include "platform/platformSyscall.h"
#include "ruvedod/ops/devCreat.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "support/fileSizeIoctl.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

/* A device of sectorSize-byte sectors held in memory. */
struct MemoryDevice {
   // The whole image. Its size should be a multiple of sectorSize, because ReadMemory hands out
   // whole sectors and refuses a range that ends past the last byte.
   std::vector<uint8_t> bytes;
   // Unit of the start and count that ReadMemory receives: 4096 in the large-sector test, 512 in
   // the other test that reads from memory.
   uint32_t sectorSize;
};

// Read callback over a MemoryDevice, with start and count in the device's own sectors. A range is
// delivered whole or not at all: when its end lies past the image, the buffer stays untouched and
// the result is 0. On a device of 4096 sectors, start 4095 with count 1 ends exactly at the end
// and succeeds, while start 4096 fails.
uint64_t ReadMemory(void *context, uint64_t start, uint64_t count, void *buffer)
{
   const MemoryDevice *device = static_cast<MemoryDevice *>(context);
   if ((start + count) * device->sectorSize > device->bytes.size()) return 0;
   memcpy(buffer, device->bytes.data() + start * device->sectorSize, count * device->sectorSize);
   return 1;
}

// Writes one of the four 16-byte MBR entries, which begin at byte 446, so slot 1 lands at 462.
// Status is byte 0 and type byte 4; the first sector and the count are 32-bit numbers at bytes 8
// and 12, in units of the device's sectors. The cylinder-head-sector bytes keep their old value.
// The slot has to be 0 to 3, since slot 4 would start on the signature at 510.
void PutEntry(MemoryDevice &device, int slot, uint8_t status, uint8_t type, uint32_t first,
              uint32_t count)
{
   uint8_t *e = device.bytes.data() + 446 + slot * 16;
   e[0] = status;
   e[4] = type;
   // Stores both numbers low byte first, whatever the byte order of the host: 256 becomes 00 01 00
   // 00.
   for (int i = 0; i < 4; i++) {
      e[8 + i] = static_cast<uint8_t>(first >> (8 * i));
      e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
   }
   // The 55 AA signature marks sector 0 as holding a table. The blank device further down lacks it
   // and is refused.
   device.bytes[510] = 0x55;
   device.bytes[511] = 0xAA;
}

// Compares whole recorded lines, so the caller passes the prefix and the closing newline as well.
// Lines stay recorded until the list is cleared, so a test that expects the same text twice has to
// clear it in between.
bool Logged(const std::string &line)
{
   for (const std::string &l : GzaTest::LoggedLines()) {
      if (l == line) return true;
   }
   return false;
}

// Fixture with two sources for a partition list. Read passes an in-memory image to the reader
// through a callback; Drive builds an image file, lets sfdisk partition it and places it where the
// library looks for a physical drive. Drive changes process-wide hooks, which TearDown puts back
// after each test.
class DevCreatTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Recording starts after the library is up, so the lines of its start are not among those a
      // test sees.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      // Undoes the hooks of Drive, and runs for tests that never called it too. The volume sources
      // point into mMountInfo and mSys, so they have to be dropped before the fixture's strings
      // are destroyed.
      HostDisk_SetRootsForTest(nullptr, nullptr);
      W32Util_SetVolumeSourcesForTest(nullptr, nullptr);
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }

   /* Reads the device into a fresh list; the list owns the device record. */
   RuveDodError Read(MemoryDevice &device, DevCreatPartitionList **out)
   {
      DevCreatPartitionList *list =
         static_cast<DevCreatPartitionList *>(Mem_CallocOrPanic(1, sizeof *list));
      list->device = static_cast<DevCreatDevice *>(Mem_CallocOrPanic(1, sizeof *list->device));
      list->device->sizeBytes = device.bytes.size();
      list->device->logicalSectorSize = device.sectorSize;
      // The list goes to the caller whatever this returns, so a test has to free it after a failed
      // read as well.
      const RuveDodError err = DevCreatReadPartitions(list, list->device, ReadMemory, &device);
      *out = list;
      return err;
   }

   /* An image partitioned by an sfdisk script behind the drive path the test roots give. */
   std::string Drive(const std::string &script, uint64_t bytes = 8 << 20)
   {
      // The image is a regular file, which does not answer block-device ioctls, so the call is
      // replaced for the length of the test.
      EXPECT_TRUE(Platform_SyscallReplace("ioctl", RuveDodTest::FileSizeIoctl));
      mkdir(mDir.File("block").c_str(), 0755);
      mkdir(mDir.File("by-id").c_str(), 0755);
      mImage = mDir.File("drive.img");
      // Creates or empties the file; truncate then extends it with zeros. The default of 8 MiB is
      // 16384 sectors of 512 bytes, the total that the extents of the link tests add up to.
      std::ofstream(mImage, std::ios::trunc);
      EXPECT_EQ(0, truncate(mImage.c_str(), static_cast<off_t>(bytes)));
      Partition(script);
      // symlink fails when the name exists, so an earlier link goes first. The name is a
      // major:minor pair and has to agree with the 7 and 3 that make the drive number in the
      // returned path.
      unlink(mDir.File("block/7:3").c_str());
      EXPECT_EQ(0, symlink(mImage.c_str(), mDir.File("block/7:3").c_str()));
      HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("by-id").c_str());
      /* No mounts anywhere; the sources are kept by pointer. */
      mMountInfo = mDir.File("mountinfo");
      mSys = mDir.File("sys");
      std::ofstream(mMountInfo, std::ios::trunc);
      mkdir(mSys.c_str(), 0755);
      W32Util_SetVolumeSourcesForTest(mMountInfo.c_str(), mSys.c_str());
      return "//./PhysicalDrive" + std::to_string(W32Util_DiskNumber(7, 3));
   }
   // Feeds the script to sfdisk on its standard input. pclose waits for the tool and returns its
   // exit status, so the table is on the image when this method ends. It needs the mImage that
   // Drive sets. A later call rewrites the table in place, which is how tests change a device
   // underneath an existing disk. A failed ASSERT leaves this method only, not the calling test.
   void Partition(const std::string &script)
   {
      FILE *sfdisk = popen(("sfdisk -q " + mImage + " >/dev/null 2>&1").c_str(), "w");
      ASSERT_NE(nullptr, sfdisk);
      fputs(script.c_str(), sfdisk);
      ASSERT_EQ(0, pclose(sfdisk)) << script;
   }

   GzaTest::ScratchDir mDir{"ruvedod-devcreat"};
   std::string mImage;
   std::string mMountInfo;
   std::string mSys;
};

// The table counts in 4096-byte sectors, the list in 512-byte ones, a factor of 8: start 256
// becomes 2048 and length 1000 becomes 8000.
TEST_F(DevCreatTest, LargeSectorsAreCountedInDiskSectors)
{
   MemoryDevice device = {std::vector<uint8_t>(2048 * 4096), 4096};
   PutEntry(device, 0, 0x80, 0x83, 256, 1000);
   DevCreatPartitionList *list = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Read(device, &list));
   ASSERT_EQ(1, list->numEntries);
   // A list read from a device alone marks nothing as kept; the link test below shows the mark
   // being set from extents.
   EXPECT_EQ(0, list->entries[0].keep);
   EXPECT_EQ(2048u, list->entries[0].start);
   EXPECT_EQ(8000u, list->entries[0].length);
   EXPECT_STREQ("Linux", list->entries[0].typeName);
   // The entry points into the table owned by the device record, so it is valid only as long as
   // the list is.
   EXPECT_EQ(list->device->table->partitions, list->entries[0].record);
   EXPECT_TRUE(Logged("DEVCREAT: PartitionTables : 1\n"));
   EXPECT_TRUE(Logged("DEVCREAT: At 0\n"));
   DevCreatFreePartitionList(list);
}

// Each case damages one field of a single entry on a device of 4096 sectors. The end of a
// partition is exclusive: 100 + 3996 = 4096 is accepted, while 100 + 3997 = 4097 is refused. A
// start of 4096 is refused too, since the last sector is 4095.
TEST_F(DevCreatTest, ImplausibleTablesFailAndOddEntriesAreSkipped)
{
   const uint32_t sectors = 4096;
   struct Case {
      const char *what;
      uint8_t status;
      uint32_t first, count;
      const char *line;
   } cases[] = {
      {"active flag", 0x81, 100, 100, "DEVCREAT: Bogus partition table detected. Invalid active flag.\n"},
      {"one past the end", 0, sectors, 1, "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"longer than the device", 0, 1, sectors + 1, "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"ends beyond", 0, 100, sectors - 99, "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
      {"ends at the end", 0, 100, sectors - 100, nullptr},
   };
   for (const Case &c : cases) {
      MemoryDevice device = {std::vector<uint8_t>(sectors * 512ull), 512};
      PutEntry(device, 0, c.status, 0x83, c.first, c.count);
      // Three cases expect the same line, so without this a line from an earlier case would
      // satisfy a later one.
      GzaTest::LoggedLines().clear();
      DevCreatPartitionList *list = nullptr;
      const RuveDodError err = Read(device, &list);
      if (c.line != nullptr) {
         EXPECT_EQ(RUVEDOD_INVALIDPARTITIONTABLE, err) << c.what;
         EXPECT_TRUE(Logged(c.line)) << c.what;
      } else {
         EXPECT_EQ(RUVEDOD_SUCCESS, err) << c.what;
         EXPECT_EQ(1, list->numEntries) << c.what;
      }
      DevCreatFreePartitionList(list);
   }

   /* No table at all. */
   MemoryDevice blank = {std::vector<uint8_t>(sectors * 512ull), 512};
   DevCreatPartitionList *list = nullptr;
   EXPECT_EQ(RUVEDOD_INVALIDPARTITIONTABLE, Read(blank, &list));
   EXPECT_TRUE(Logged("DEVCREAT: Unable to read partitions from device\n"));
   DevCreatFreePartitionList(list);

   /* An extended partition and a BSD slice's sub-partitions are no entries of their own. */
   MemoryDevice device = {std::vector<uint8_t>(sectors * 512ull), 512};
   // Slot 0 is an extended partition at sector 100, and slot 1 a BSD slice at 2000 whose label
   // sits in the slice's second sector, 2001.
   PutEntry(device, 0, 0, 0x05, 100, 1000);
   PutEntry(device, 1, 0, 0xA5, 2000, 1000);
   uint8_t *label = device.bytes.data() + 2001 * 512;
   // The label carries its magic number twice, at bytes 0 and 132. Byte 138 holds the number of
   // sub-partitions, and the first of them starts at byte 148 with its size, 100, and its offset,
   // 2100, which lies inside the slice.
   const uint32_t magic = 0x82564557;
   memcpy(label, &magic, 4);
   memcpy(label + 132, &magic, 4);
   label[138] = 1;
   const uint32_t bsd[2] = {100, 2100};
   memcpy(label + 148, bsd, 8);
   label[148 + 12] = 7;
   // The extended partition begins with a boot record of its own, with the same entry layout and
   // signature. The start in its first entry counts from that record, so the logical partition
   // lies at 100 + 10 = 110.
   uint8_t *ebr = device.bytes.data() + 100 * 512;
   ebr[446 + 4] = 0x07;
   ebr[446 + 8] = 10;
   ebr[446 + 12] = 50;
   ebr[510] = 0x55;
   ebr[511] = 0xAA;
   GzaTest::LoggedLines().clear();
   ASSERT_EQ(RUVEDOD_SUCCESS, Read(device, &list));
   // The logical partition and the BSD slice remain. The extended partition gives way to the
   // logical one inside it, and the sub-partition of the slice is skipped with a log line. Two
   // tables are counted, at sectors 0 and 100; the BSD label is not one of them.
   ASSERT_EQ(2, list->numEntries);
   EXPECT_EQ(110u, list->entries[0].start);
   EXPECT_STREQ("HPFS/NTFS", list->entries[0].typeName);
   EXPECT_EQ(2000u, list->entries[1].start);
   EXPECT_STREQ("BSD/386", list->entries[1].typeName);
   EXPECT_TRUE(Logged("DEVCREAT: Unsupported partition type encountered. Skipping.\n"));
   EXPECT_TRUE(Logged("DEVCREAT: PartitionTables : 2\n"));
   EXPECT_TRUE(Logged("DEVCREAT: At 100\n"));
   DevCreatFreePartitionList(list);
   /* Without a read context there is nothing to read. */
   DevCreatDevice record = {};
   record.sizeBytes = device.bytes.size();
   record.logicalSectorSize = 512;
   DevCreatPartitionList empty = {};
   // ReadMemory would dereference the null context, so the call has to fail before it invokes the
   // callback.
   EXPECT_EQ(RUVEDOD_INVALIDPARTITIONTABLE,
             DevCreatReadPartitions(&empty, &record, ReadMemory, nullptr));
   EXPECT_EQ(0, empty.numEntries);
}

// Takes the list from a drive path instead of a callback: the path, size and sector size come from
// the opened drive, the entries from the table sfdisk wrote. Freeing a null list is allowed.
TEST_F(DevCreatTest, DriveListCarriesTheFactsAndTheTable)
{
   const std::string drive = Drive("label: dos\nstart=2048, size=2048, type=83\n"
                                   "start=4096, size=4096, type=7\n");
   DevCreatPartitionList *list = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, DevCreatGetPartitionList(drive.c_str(), &list));
   EXPECT_EQ(drive, list->devicePath);
   ASSERT_NE(nullptr, list->device);
   EXPECT_EQ(drive, list->device->path);
   EXPECT_EQ(8u << 20, list->device->sizeBytes);
   EXPECT_EQ(512u, list->device->logicalSectorSize);
   ASSERT_EQ(2, list->numEntries);
   EXPECT_EQ(2048u, list->entries[0].start);
   EXPECT_EQ(4096u, list->entries[1].length);
   EXPECT_STREQ("HPFS/NTFS", list->entries[1].typeName);
   DevCreatFreePartitionList(list);
   DevCreatFreePartitionList(nullptr);

   EXPECT_EQ(RUVEDOD_INVALIDDEVICE, DevCreatGetPartitionList("/dev/sdz", &list));
   // The variable still held the freed list, so this shows that a failed call resets the caller's
   // pointer.
   EXPECT_EQ(nullptr, list);
   EXPECT_TRUE(Logged("DEVCREAT: '/dev/sdz' does not appear to be a device\n"));

   /* A drive that is not there fails its open; one without a table fails its read. */
   const std::string missing = "//./PhysicalDrive" + std::to_string(W32Util_DiskNumber(7, 4));
   GzaTest::LoggedLines().clear();
   EXPECT_NE(RUVEDOD_SUCCESS, DevCreatGetPartitionList(missing.c_str(), &list));
   EXPECT_FALSE(GzaTest::LoggedLinesStartingWith("DEVCREAT: Failed to get partition list of '" +
                                                 missing + "': ").empty());
   // Emptying the file before extending it again drops the old table, so the drive opens but reads
   // as zeros.
   std::ofstream(mImage, std::ios::trunc);
   ASSERT_EQ(0, truncate(mImage.c_str(), 1 << 20));
   EXPECT_EQ(RUVEDOD_INVALIDPARTITIONTABLE, DevCreatGetPartitionList(drive.c_str(), &list));
   EXPECT_EQ(nullptr, list);
}

/* Extent records of a link: {type, sectors, file}. */
struct Line {
   // EXTENT_TYPE_FLAT for a range mapped to a file or drive, EXTENT_TYPE_ZERO for one without a
   // file.
   uint32_t type;
   uint64_t sectors;
   std::string file;
};

// Builds a link description in memory, without a descriptor file. The info structure points into
// the object's own vectors, so it is valid only while the LinkOf lives, and a copy would still
// point at the original.
struct LinkOf {
   explicit LinkOf(const std::vector<Line> &lines)
   {
      for (const Line &l : lines) {
         records.push_back({});
         records.back().extentType = l.type;
         records.back().numSectors = l.sectors;
         names.push_back(l.file);
      }
      // Pointers are taken in a second pass because push_back may move the records and names while
      // the vectors grow.
      for (size_t i = 0; i < records.size(); i++) {
         records[i].fileName = names[i].data();
         pointers.push_back(&records[i]);
      }
      info.createType = 10;
      info.numExtents = static_cast<int32_t>(pointers.size());
      info.extentInfo = pointers.data();
   }
   std::vector<ExtentInfo> records;
   std::vector<std::string> names;
   std::vector<ExtentInfo *> pointers;
   DiskLinkInfo info = {};
};

// An extent's place on the disk is the sum of the sizes before it. Here 63 + 1985 = 2048, so the
// zero extent covers the first partition, 2048 to 4096, and the next flat extent covers the
// second, 4096 to 8192. Only the second is marked as kept.
TEST_F(DevCreatTest, LinkListKeepsThePartitionsItsFlatExtentsMap)
{
   const std::string drive = Drive("label: dos\nstart=2048, size=2048, type=83\n"
                                   "start=4096, size=4096, type=7\n");
   LinkOf link({{EXTENT_TYPE_FLAT, 63, "disk-pt.tvdk"},
                {EXTENT_TYPE_FLAT, 1985, drive},
                {EXTENT_TYPE_ZERO, 2048, ""},
                {EXTENT_TYPE_FLAT, 4096, drive},
                {EXTENT_TYPE_FLAT, 8192, drive}});
   DevCreatPartitionList *list = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, DevCreatGetPartitionListForLink(&link.info, &list));
   ASSERT_EQ(2, list->numEntries);
   EXPECT_EQ(0, list->entries[0].keep);
   EXPECT_EQ(1, list->entries[1].keep);
   EXPECT_TRUE(Logged("DEVCREAT: Found a device: " + drive + "\n"));
   DevCreatFreePartitionList(list);

   /* Extents that step over a partition's start. */
   LinkOf skewed({{EXTENT_TYPE_FLAT, 2000, drive}, {EXTENT_TYPE_FLAT, 100, drive},
                  {EXTENT_TYPE_FLAT, 14284, drive}});
   // The extents begin at 0, 2000 and 2100, so the partition start at 2048 falls inside the second
   // one and no extent begins there.
   EXPECT_EQ(RUVEDOD_PARTMISMATCH, DevCreatGetPartitionListForLink(&skewed.info, &list));
   EXPECT_EQ(nullptr, list);
   EXPECT_TRUE(Logged("DEVCREAT: Partition mismatch!\n"));
   EXPECT_FALSE(GzaTest::LoggedLinesStartingWith("DEVCREAT: GetPartitionList failed: ").empty());

   // The extent has the size of the whole drive, but its file is not a device, so there is no
   // drive to take partitions from.
   LinkOf noDevice({{EXTENT_TYPE_FLAT, 16384, "plain.flat"}});
   EXPECT_EQ(RUVEDOD_PARTMISMATCH, DevCreatGetPartitionListForLink(&noDevice.info, &list));
   EXPECT_TRUE(Logged("DEVCREAT: Your disk doesn't have a single partition selected.  "
                      "Please regenerate.\n"));
}

// Read callback over the file whose path is the context, in sectors of 512 bytes. It opens the
// file for each call and reports success only for a full read; a short read at the end of the
// image counts as a failure.
uint64_t ReadFile(void *context, uint64_t start, uint64_t count, void *buffer)
{
   const int fd = open(static_cast<const char *>(context), O_RDONLY);
   const ssize_t want = static_cast<ssize_t>(count * 512);
   const bool ok = fd >= 0 && pread(fd, buffer, want, static_cast<off_t>(start * 512)) == want;
   if (fd >= 0) close(fd);
   return ok;
}

/*
 * A raw-device disk over the drive's two partitions at 2048 and 4096, the first one hidden
 * (its sectors a zero extent), with the table copy it reads sector 0 from.
 */
void WriteRawDisk(GzaTest::ScratchDir &dir, std::string image, const std::string &drive,
                  std::string *path)
{
   PartitionTable *table = Partition_ReadTable(ReadFile, image.data(), 16384, 512);
   ASSERT_NE(nullptr, table);
   // Only the copy in memory is changed, since ReadFile opens the image read-only. The drive keeps
   // the first partition's real type, while the table file written next carries the hidden one.
   ASSERT_TRUE(Partition_Hide(table, table->partitions, 512));
   std::ofstream(dir.File("disk-pt.bin"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(table->locations[0].data),
             static_cast<std::streamsize>(table->locations[0].size));
   Partition_FreeTable(table);
   *path = dir.File("disk.tvdk");
   // The flat extents on the drive use their own disk position as the offset, so a disk sector
   // maps to the same drive sector: 63 + 1985 = 2048, plus 2048 is 4096, plus 4096 is 8192, and
   // the last 8192 reach 16384. Sectors 0 to 62 come from the table file instead.
   std::ofstream(*path, std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
         "createType=\"devicePartitions\"\n\n# Extent description\n"
         "RW 63 FLAT \"disk-pt.bin\" 0\n"
         "RDONLY 1985 FLAT \"" << drive << "\" 63\n"
         "RW 2048 ZERO\n"
         "RW 4096 FLAT \"" << drive << "\" 4096\n"
         "RDONLY 8192 FLAT \"" << drive << "\" 8192\n"
         "\n#DDB\nddb.adapterType = \"lsilogic\"\n";
}

// The disk keeps the table copy made by WriteRawDisk while Partition rewrites the one on the
// drive, so each later open compares old with new. A changed type counts for a mapped partition
// but not for a hidden one, and a changed number of partitions is a mismatch of its own.
TEST_F(DevCreatTest, OpenChecksTheDevicePartitionsAgainstTheDisk)
{
   const std::string drive = Drive("label: dos\nstart=2048, size=2048, type=83\n"
                                   "start=4096, size=4096, type=7\n");
   std::string path;
   WriteRawDisk(mDir, mImage, drive, &path);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   /* The kept partition changes its type on the device. */
   Partition("label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=4096, type=83\n");
   GzaTest::LoggedLines().clear();
   EXPECT_EQ(RUVEDOD_PARTMISMATCH, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle));
   EXPECT_TRUE(Logged("DEVCREAT: Partition type mismatch\n"));
   /* The hidden one changes its type: still a match. */
   Partition("label: dos\nstart=2048, size=2048, type=82\nstart=4096, size=4096, type=7\n");
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   /* A third partition on the device. */
   Partition("label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=4096, type=7\n"
             "start=8192, size=2048, type=83\n");
   GzaTest::LoggedLines().clear();
   EXPECT_EQ(RUVEDOD_PARTMISMATCH, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle));
   EXPECT_TRUE(Logged("DEVCREAT: num Partition mismatch!\n"));
   /* A metadata-only open makes no check. */
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &handle));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

// Opens the same disk with and without RUVEDOD_OPEN_NOPARTINFO: the flag leaves both the list and
// the device name null, while the call for the information still succeeds.
TEST_F(DevCreatTest, InfoListsTheDevicePartitionsAndNamesTheDevice)
{
   const std::string drive = Drive("label: dos\nstart=2048, size=2048, type=83\n"
                                   "start=4096, size=4096, type=7\n");
   std::string path;
   WriteRawDisk(mDir, mImage, drive, &path);
   for (const uint32_t flags : {0u, static_cast<uint32_t>(RUVEDOD_OPEN_NOPARTINFO)}) {
      SCOPED_TRACE(flags);
      DiskHandle handle = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK | flags, nullptr, &handle));
      RuveDodInfo *info = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(handle, &info));
      const auto *list = static_cast<const DevCreatPartitionList *>(info->partitions);
      if (flags != 0) {
         EXPECT_EQ(nullptr, list);
         EXPECT_EQ(nullptr, info->deviceName);
      } else {
         ASSERT_NE(nullptr, list);
         ASSERT_EQ(2, list->numEntries);
         /* The hidden partition is a zero extent of the disk; the other one is mapped. */
         EXPECT_EQ(2048u, list->entries[0].start);
         EXPECT_EQ(0, list->entries[0].keep);
         EXPECT_EQ(4096u, list->entries[1].start);
         EXPECT_EQ(4096u, list->entries[1].length);
         EXPECT_EQ(1, list->entries[1].keep);
         EXPECT_STREQ(drive.c_str(), info->deviceName);
      }
      // The list is reached through the information structure and is not freed separately.
      RuveDod_FreeInfo(info);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   }
   /* Partitions that no longer start where the extents do: the information comes without a
    * list, and says why. */
   Partition("label: dos\nstart=2048, size=2048, type=83\nstart=5000, size=2048, type=7\n");
   GzaTest::LoggedLines().clear();
   DiskHandle handle = nullptr;
   // The second partition now starts at 5000, inside the extent that begins at 4096. An ordinary
   // open would fail its check on such a drive, so the metadata-only open is what gets the test as
   // far as RuveDod_GetInfo.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &handle));
   RuveDodInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(handle, &info));
   EXPECT_EQ(nullptr, info->partitions);
   EXPECT_EQ(nullptr, info->deviceName);
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : Failed to get partition list\n"));
   RuveDod_FreeInfo(info);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

} // namespace
