/*
 * The partition reader over disk images partitioned by sfdisk and over hand-made damage.
 */
#include "partition/partition.h"

#include "base/log.h"
#include "misc/codec/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Shared by the sink and the fixture: RecordingSink appends here and Logged searches it. SetUp
// empties it before each test, and tests with several cases empty it again so that a message from
// an earlier case can't satisfy a later check.
std::vector<std::string> logLines;

// Formats each message as the logger would and stores it whatever its level. The buffer holds 511
// characters and the terminator, so a longer message is cut and text beyond that point can't be
// found by Logged.
void RecordingSink(int, const char *fmt, va_list args) {
   char line[512];
   vsnprintf(line, sizeof line, fmt, args);
   logLines.push_back(line);
}

struct Disk {
   std::vector<uint8_t> bytes;
   int reads = 0;
   bool failAll = false;
};

// The read callback handed to the partition reader, with a Disk as its context. It returns the
// number of bytes read, or 0 when the request fails; there are no partial reads.
uint64_t ReadDisk(void *context, uint64_t first, uint64_t count, void *buffer) {
   Disk *disk = static_cast<Disk *>(context);
   disk->reads++;
   // A range that ends exactly at the end of the disk is still good. With 1 << 20 bytes there are
   // 2048 sectors, so sector 2047 can be read and sector 2048 fails. A default Disk has no bytes,
   // so reading even one sector from it fails.
   if (disk->failAll || (first + count) * 512 > disk->bytes.size()) {
      return 0;
   }
   memcpy(buffer, disk->bytes.data() + first * 512, count * 512);
   return count * 512;
}

// The process id keeps test processes running side by side off each other's files, and the tag
// separates the files within one process. The same tag gives the same path again, so a helper must
// be done with its file before the next one uses that tag.
std::string ImagePath(const char *tag) {
   return (std::filesystem::temp_directory_path() /
           ("partition_test_" + std::to_string(getpid()) + "_" + tag + ".img"))
      .string();
}

/* The output of a command that is fed input; the command must succeed. */
std::string RunTool(const std::string &command, const std::string &input = "") {
   // A popen pipe runs one way. It is opened for writing to feed the tool's standard input, so the
   // output, errors included, goes through a temporary file instead.
   FILE *pipe = popen((command + " >" + ImagePath("out") + " 2>&1").c_str(), "w");
   EXPECT_NE(pipe, nullptr);
   fputs(input.c_str(), pipe);
   // pclose waits for the command to end, so it must come before the file is read, or the text
   // could be incomplete. A non-zero exit status fails the test but doesn't stop it.
   EXPECT_EQ(pclose(pipe), 0) << command;
   std::ifstream in(ImagePath("out"));
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::filesystem::remove(ImagePath("out"));
   return text;
}

Disk LoadImage(const std::string &image) {
   std::ifstream in(image, std::ios::binary);
   Disk disk;
   disk.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   return disk;
}

std::string BlankImage(uint64_t bytes) {
   const std::string image = ImagePath("disk");
   // A file left from an earlier run could still hold a partition table, and resizing alone would
   // keep it.
   std::filesystem::remove(image);
   { std::ofstream(image.c_str()); }
   // resize_file needs an existing file, which is why an empty one is made first. The added length
   // reads as zeros, so the tools start from a disk without any table.
   std::filesystem::resize_file(image, bytes);
   return image;
}

/* A disk of the given size partitioned by an sfdisk script; dump receives sfdisk --dump. */
Disk Partitioned(const std::string &script, uint64_t bytes = 8 << 20, std::string *dump = nullptr) {
   const std::string image = BlankImage(bytes);
   // sfdisk takes its script from standard input, which is where RunTool sends its second
   // argument.
   RunTool("sfdisk -q " + image, script);
   if (dump != nullptr) {
      *dump = RunTool("sfdisk --dump " + image);
   }
   Disk disk = LoadImage(image);
   std::filesystem::remove(image);
   return disk;
}

/* A disk of the given size partitioned by sgdisk arguments. */
Disk GptPartitioned(const std::string &arguments, uint64_t bytes = 8 << 20) {
   const std::string image = BlankImage(bytes);
   RunTool("sgdisk " + arguments + " " + image);
   Disk disk = LoadImage(image);
   std::filesystem::remove(image);
   return disk;
}

/* Writes the table's raw copies over the disk bytes, where they were read. */
void WriteBack(const PartitionTable *table, Disk &disk) {
   // Partition_Hide works on the table's copies in memory, so a test calls this afterwards to see
   // the change on the disk, and before Partition_FreeTable. The disk must be at least as large as
   // the one the table was read from, since the copy isn't bounds checked.
   for (int32_t i = 0; i < table->numLocations; i++) {
      const PartitionLocation &l = table->locations[i];
      memcpy(disk.bytes.data() + l.firstSector * 512, l.data, l.size);
   }
}

/* What a partitioning tool says about the disk bytes. */
std::string Ask(const Disk &disk, const std::string &command) {
   // The tag differs from the one RunTool uses for its output, so the image isn't overwritten
   // while the tool examines it.
   const std::string image = ImagePath("ask");
   {
      // The inner scope closes the stream, and so flushes it, before the tool opens the image.
      std::ofstream out(image, std::ios::binary);
      out.write(reinterpret_cast<const char *>(disk.bytes.data()),
                static_cast<std::streamsize>(disk.bytes.size()));
   }
   const std::string text = RunTool(command + " " + image);
   std::filesystem::remove(image);
   return text;
}

// The fields of a record that the tests compare. The defaulted comparison lets a whole vector of
// these be checked in one expectation, order included.
struct Seen {
   uint32_t number, container, scheme, type;
   uint64_t start, size;
   bool operator==(const Seen &) const = default;
};

struct Dumped {
   uint64_t start, size;
   std::string type;
};

/* The partitions of sfdisk --dump by their number. */
std::map<int, Dumped> DumpEntries(const std::string &dump) {
   std::map<int, Dumped> entries;
   std::istringstream lines(dump);
   std::string line;
   while (std::getline(lines, line)) {
      // The header lines of the dump have no start field and are passed over.
      const size_t colon = line.find(" : start=");
      if (colon == std::string::npos) {
         continue;
      }
      // The partition number is the run of digits just before the colon. In a line beginning with
      // a path that ends in "disk.img5 : start=", the walk back stops at the g and leaves 5, so
      // the process id in the path doesn't get in.
      size_t digits = colon;
      while (digits > 0 && isdigit(static_cast<unsigned char>(line[digits - 1]))) {
         digits--;
      }
      Dumped d;
      // The text searched for is 9 characters long, so the number begins at colon + 9. stoull
      // skips the padding blanks and stops at the comma.
      d.start = std::stoull(line.substr(colon + 9));
      d.size = std::stoull(line.substr(line.find("size=") + 5));
      const size_t type = line.find("type=") + 5;
      // The type ends at a comma or blank, so "type=83, bootable" gives "83". When it is the last
      // field, find_first_of returns npos and the huge count makes substr take the rest of the
      // line.
      d.type = line.substr(type, line.find_first_of(", ", type) - type);
      entries[std::stoi(line.substr(digits, colon - digits))] = d;
   }
   return entries;
}

// Keeps the order of the linked list, so comparing the result also checks how the reader sorted
// the partitions.
std::vector<Seen> Records(const PartitionTable *table) {
   std::vector<Seen> seen;
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      seen.push_back({r->number, r->container, r->scheme, r->type, r->start, r->size});
   }
   return seen;
}

// On-disk fields are little-endian whatever the host is: 0x1234 is stored as 34 12 00 00.
void PutLe32(uint8_t *p, uint32_t v) {
   for (int i = 0; i < 4; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

void PutEntry(std::vector<uint8_t> &disk, uint64_t sector, int slot, uint8_t type,
              uint32_t first, uint32_t count) {
   // The four 16-byte entries start at byte 446 of the sector, so slot 1 is at 462. The type is at
   // byte 4, the first sector at 8 and the count at 12. The active flag and the cylinder fields
   // keep what they held, which is zero on a fresh disk.
   uint8_t *e = disk.data() + sector * 512 + 446 + slot * 16;
   e[4] = type;
   PutLe32(e + 8, first);
   PutLe32(e + 12, count);
   // The 55 AA signature belongs to the sector and not to the entry; writing it with each entry
   // makes a sector valid as soon as it has one.
   disk[sector * 512 + 510] = 0x55;
   disk[sector * 512 + 511] = 0xAA;
}

/* Rewrites the primary GPT header's field at offset and seals the header again. */
void PatchGptHeader(Disk &disk, size_t offset, uint32_t value) {
   // The primary header is in sector 1, right after the protective MBR.
   uint8_t *header = disk.bytes.data() + 512;
   PutLe32(header + offset, value);
   // The header's checksum is defined with its own field taken as zero, so the field must be
   // cleared before the sum is made.
   PutLe32(header + 16, 0);
   Crc_BuildTables(true);
   // The sum covers the standard 92 bytes even when the patched field is the header size itself. A
   // size of 600 is therefore expected to be rejected for its value, before a checksum over that
   // size matters.
   PutLe32(header + 16, Crc_Update(0, header, 92, true));
}

class PartitionTest : public ::testing::Test {
protected:
   void SetUp() override {
      logLines.clear();
      Log_SetSink(RecordingSink);
   }
   void TearDown() override { Log_SetSink(nullptr); }

   // A plain substring search over the recorded lines. It shows that a message appeared at least
   // once, not how often or in what order.
   bool Logged(const std::string &text) {
      for (const std::string &line : logLines) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

// Slots 1 and 3 of the MBR are left empty to show that numbers follow the slots and aren't closed
// up. The link to the second logical partition gets a number of its own, so what sfdisk calls 6 is
// 7 here.
TEST_F(PartitionTest, MbrWithExtendedChainIsNumberedAndSorted) {
   std::string dump;
   Disk disk = Partitioned("label: dos\n"
                           "x2 : start=2048, size=2048, type=83\n"
                           "x4 : start=8192, size=8192, type=5\n"
                           "x5 : start=10240, size=2048, type=83\n"
                           "x6 : start=14336, size=1024, type=fb\n",
                           8 << 20, &dump);
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(table->kind, (uint32_t)PARTITION_TABLE_MBR);
   // Four scripted partitions and one link entry. This must hold before Records(table)[3] is used
   // below.
   ASSERT_EQ(table->numPartitions, 5u);
   /* The second extended boot record: the link entry's own start. */
   ASSERT_EQ(table->numLocations, 3);
   // Locations 0 and 1 are the MBR and the extended boot record at 8192. sfdisk chooses where the
   // next one goes, so the test accepts the gap between the end of partition 5, at 10240 + 2048 =
   // 12288, and the start of the last partition at 14336.
   const uint64_t secondEbr = table->locations[2].firstSector;
   EXPECT_GE(secondEbr, 12288u);
   EXPECT_LT(secondEbr, 14336u);
   // The size of the link entry is taken from the result itself because the tool decides it, so
   // that one value isn't really checked. The others are.
   const std::vector<Seen> want = {
      {2, 0, PARTITION_SCHEME_MBR, 0x83, 2048, 2048},
      {4, 1, PARTITION_SCHEME_MBR, 0x05, 8192, 8192},
      {5, 0, PARTITION_SCHEME_MBR, 0x83, 10240, 2048},
      {6, 1, PARTITION_SCHEME_MBR, 0x05, secondEbr, Records(table)[3].size},
      {7, 0, PARTITION_SCHEME_MBR, 0xFB, 14336, 1024},
   };
   EXPECT_EQ(Records(table), want);
   /* sfdisk numbers the logical partitions without the link entries. */
   std::map<int, Dumped> dumped = DumpEntries(dump);
   ASSERT_EQ(dumped.size(), 4u);
   // Pairs of our number and the one sfdisk gives. Our number 6, the link entry, has no
   // counterpart.
   const std::pair<uint32_t, int> same[] = {{2, 2}, {4, 4}, {5, 5}, {7, 6}};
   for (const auto &[ours, theirs] : same) {
      for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
         if (r->number == ours) {
            EXPECT_EQ(r->start, dumped[theirs].start) << ours;
            EXPECT_EQ(r->size, dumped[theirs].size) << ours;
         }
      }
   }
   uint8_t guid[16];
   EXPECT_FALSE(Partition_GetGptTypeGuid(table->partitions, guid));
   Partition_FreeTable(table);
}

// The script lists the later partition first, so numbers and disk order disagree: entry 2 at
// sector 2048 must come before entry 1 at 8192, each keeping its number.
TEST_F(PartitionTest, PrimaryGptGivesTypeGuidsInDiskOrder) {
   Disk disk = Partitioned("label: gpt\n"
                           "start=8192, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                           "start=2048, size=4096, type=5C7D1E90-2B4A-4C61-8E3F-71A9D2B04C36\n");
   /* Of a disk of unknown size only the primary copy is read. */
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(table->kind, (uint32_t)PARTITION_TABLE_GPT);
   EXPECT_EQ(table->numLocations, 1);
   const std::vector<Seen> want = {
      {2, 0, PARTITION_SCHEME_GPT, 0xEE, 2048, 4096},
      {1, 0, PARTITION_SCHEME_GPT, 0xEE, 8192, 2048},
   };
   EXPECT_EQ(Records(table), want);
   EXPECT_EQ(table->partitions->active, 0u);
   // This is the EFI system partition, the one whose type is expected to set the active flag.
   EXPECT_EQ(table->partitions->next->active, 1u);
   uint8_t guid[16];
   ASSERT_TRUE(Partition_GetGptTypeGuid(table->partitions, guid));
   // A GUID on disk has its first three groups little-endian and the other bytes as written:
   // 5C7D1E90 becomes 90 1E 7D 5C, while 8E3F stays 8E 3F.
   const uint8_t kravo[16] = {0x90, 0x1E, 0x7D, 0x5C, 0x4A, 0x2B, 0x61, 0x4C,
                              0x8E, 0x3F, 0x71, 0xA9, 0xD2, 0xB0, 0x4C, 0x36};
   EXPECT_EQ(memcmp(guid, kravo, 16), 0);
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, DamagedGptHeadersGiveNoTable) {
   const std::string script = "label: gpt\nstart=2048, size=4096, type=L\n";
   // One header field to overwrite and the message expected for it. With reseal the checksum is
   // made again, so the reader gets past it to the check of the field; without, the checksum
   // itself is what fails.
   struct Case {
      const char *what;
      size_t offset;
      uint32_t value;
      bool reseal;
      const char *line;
   } cases[] = {
      {"header crc", 16, 0x1234, false, "gpt header crc invalid"},
      {"header size", 12, 600, true, "invalid GPT header size (600)"},
      {"own lba", 24, 7, true, "invalid myLba"},
      {"no entries", 80, 0, true, "invalid number of GPT partition entries (0)"},
      {"too many entries", 80, 65537, true, "invalid number of GPT partition entries (65537)"},
      {"small entries", 84, 64, true, "invalid GPT partition entry size (64)"},
      {"huge entries", 84, 8192, true, "invalid GPT partition entry size (8192)"},
      /* 1024 entries of 128 bytes need 256 sectors, more than one track. */
      {"array beyond a track", 80, 1024, true, "Insufficient memory to read the gpt"},
      {"array crc", 88, 1, true, "partition entry crc invalid"},
   };
   const Disk good = Partitioned(script);
   for (const Case &c : cases) {
      // Each case starts from a fresh copy, so damage doesn't add up.
      Disk disk = good;
      if (c.reseal) {
         PatchGptHeader(disk, c.offset, c.value);
      } else {
         PutLe32(disk.bytes.data() + 512 + c.offset, c.value);
      }
      logLines.clear();
      EXPECT_EQ(Partition_ReadTable(ReadDisk, &disk, 0, 512), nullptr) << c.what;
      EXPECT_TRUE(Logged(c.line)) << c.what;
      EXPECT_TRUE(Logged("Primary GPT partition table corrupt or unreadable")) << c.what;
   }
   /* 127 entries: a short array is only noted. */
   Disk shortArray = good;
   // 127 entries of 128 bytes are 16256 bytes, just below the 16384 the message names.
   PatchGptHeader(shortArray, 80, 127);
   // The array checksum covers the number of entries in the header, so it must be made again for
   // 127 of them, starting at sector 2. The sum is computed before this call is entered and relies
   // on the tables built by the call above.
   PatchGptHeader(shortArray, 88, Crc_Update(0, shortArray.bytes.data() + 1024, 127 * 128, true));
   logLines.clear();
   PartitionTable *table = Partition_ReadTable(ReadDisk, &shortArray, 0, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_TRUE(Logged("is less than minimum EFI size (16384)"));
   EXPECT_EQ(table->numPartitions, 1u);
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, GptSignatureWithoutProtectiveMbrIsNotGpt) {
   Disk disk = Partitioned("label: gpt\nstart=2048, size=4096, type=L\n");
   // Byte 4 of the first MBR entry is its type. The GPT header stays intact, so the reader must
   // refuse it for the MBR alone and then read that MBR as an ordinary table.
   disk.bytes[446 + 4] = 0x83; /* the protective entry becomes an ordinary one */
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
   EXPECT_TRUE(Logged("Disk has a valid GPT signature but the Protective MBR is not valid"));
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(table->kind, (uint32_t)PARTITION_TABLE_MBR);
   ASSERT_EQ(table->numPartitions, 1u);
   EXPECT_EQ(table->partitions->type, 0x83u);
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, BadMbrsAndEntries) {
   Disk blank;
   blank.bytes.assign(1 << 20, 0);
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &blank, 0, 512), nullptr);
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &blank, 0, 0), nullptr);
   EXPECT_TRUE(Logged("Partition:Invalid sector size (0)"));

   Disk unreadable;
   unreadable.failAll = true;
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &unreadable, 0, 512), nullptr);

   /* Entries that are skipped, a second extended entry, and an ordinary one that stays. */
   Disk disk;
   disk.bytes.assign(1 << 20, 0);
   // Slots 0 and 1 are dropped for a zero start and a zero size. Slot 2 is the extended partition
   // that is followed, and slot 3, another extended type, is ignored.
   PutEntry(disk.bytes, 0, 0, 0x83, 0, 10);
   PutEntry(disk.bytes, 0, 1, 0x83, 100, 0);
   PutEntry(disk.bytes, 0, 2, 0x05, 200, 300);
   PutEntry(disk.bytes, 0, 3, 0x0F, 600, 10);
   PutEntry(disk.bytes, 200, 0, 0x83, 10, 20);
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_TRUE(Logged("Ignoring partition with starting sector 0."));
   EXPECT_TRUE(Logged("Ignoring partition with size 0."));
   EXPECT_TRUE(Logged("Ignoring additional extended partition."));
   // Number 3 comes from the slot, and logical partitions count from 5 though fewer primaries
   // exist. The logical start is relative to its boot record: 200 + 10 = 210.
   const std::vector<Seen> want = {
      {3, 1, PARTITION_SCHEME_MBR, 0x05, 200, 300},
      {5, 0, PARTITION_SCHEME_MBR, 0x83, 210, 20},
   };
   EXPECT_EQ(Records(table), want);
   Partition_FreeTable(table);

   /* Two data entries in one extended boot record fail the table. */
   PutEntry(disk.bytes, 200, 1, 0x83, 40, 20);
   logLines.clear();
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &disk, 0, 512), nullptr);
   EXPECT_TRUE(Logged("multiple entries in non-MBR desc. sector"));

   /* An extended boot record without its signature fails too. */
   disk.bytes[200 * 512 + 510] = 0;
   logLines.clear();
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &disk, 0, 512), nullptr);
   EXPECT_TRUE(Logged("Partition:Invalid sector magic number."));

   /* A protective MBR whose GPT is gone is no MBR either. */
   Disk protective;
   protective.bytes.assign(1 << 20, 0);
   // The entry covers sectors 1 to 2047, the whole 2048-sector disk after the MBR, as a real
   // protective entry would.
   PutEntry(protective.bytes, 0, 0, 0xEE, 1, 2047);
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &protective, 0, 512), nullptr);
}

TEST_F(PartitionTest, ChainDeeperThan128StopsAndKeepsWhatWasFound) {
   Disk disk;
   const uint32_t base = 64;
   // More links than the limit of 128, so the walk has to stop by itself rather than at the end of
   // the chain.
   const uint32_t links = 140;
   disk.bytes.assign((base + (links + 2) * 64) * 512ull, 0);
   PutEntry(disk.bytes, 0, 0, 0x05, base, (links + 1) * 64);
   for (uint32_t i = 0; i < links; i++) {
      const uint32_t rel = i * 64;
      PutEntry(disk.bytes, base + rel, 0, 0x83, 1, 1);
      // A data entry counts from its own boot record, but a link counts from the start of the
      // whole extended partition. For i = 1 the boot record is at 128, its partition at 129 and
      // the next record at 64 + 128 = 192.
      PutEntry(disk.bytes, base + rel, 1, 0x05, rel + 64, 64);
   }
   /* A link that points back at its own table would loop. */
   PutEntry(disk.bytes, base + 3 * 64, 2, 0x05, 3 * 64, 64);
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_TRUE(Logged("Too many partitions. Ignoring additional extended partition."));
   EXPECT_TRUE(Logged("Ignoring additional extended partition."));
   /* The MBR and 128 extended boot records. */
   EXPECT_EQ(table->numLocations, 129);
   /* The extended entry, 128 logical partitions and 127 link entries. */
   EXPECT_EQ(table->numPartitions, 1u + 128 + 127);
   uint64_t last = 0;
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      EXPECT_GE(r->start, last);
      last = r->start;
   }
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, BothGptCopiesAndEitherAlone) {
   const std::string arguments = "-n 1:2048:4095 -t 1:8300 -n 2:4096:8191 -t 2:EF00";
   const Disk good = GptPartitioned(arguments);
   // 8 MiB give 16384 sectors, so the backup begins at 16351. Passing this size to the reader is
   // what lets it look for the backup copy at the end of the disk.
   const uint64_t sectors = good.bytes.size() / 512;
   const std::vector<Seen> want = {
      {1, 0, PARTITION_SCHEME_GPT, 0xEE, 2048, 2048},
      {2, 0, PARTITION_SCHEME_GPT, 0xEE, 4096, 4096},
   };
   /* The backup: 32 array sectors and the header in the last sector. */
   const uint64_t backupAt = sectors - 33;

   PartitionTable *table = Partition_ReadTable(ReadDisk, (void *)&good, sectors, 512);
   ASSERT_NE(table, nullptr);
   ASSERT_EQ(table->numLocations, 2);
   EXPECT_EQ(table->locations[0].firstSector, 0u);
   // The MBR, the header and 32 sectors of entries are kept as one piece. The backup has no MBR,
   // hence 33 sectors.
   EXPECT_EQ(table->locations[0].size, 34u * 512);
   EXPECT_EQ(table->locations[1].firstSector, backupAt);
   EXPECT_EQ(memcmp(table->locations[1].data, good.bytes.data() + backupAt * 512, 33 * 512), 0);
   EXPECT_EQ(Records(table), want);
   Partition_FreeTable(table);

   struct Case {
      const char *what;
      size_t damagedByte; /* zeroed */
      uint64_t firstSector;
      const char *line;
   } cases[] = {
      /* The primary header gone entirely: the signature at the last sector still finds it. */
      {"primary", 512 + 0, backupAt, "Primary GPT partition table corrupt or unreadable"},
      {"primary array", 1024 + 32, backupAt, "partition entry crc invalid"},
      {"backup", good.bytes.size() - 512 + 16, 0,
       "Secondary GPT partition table corrupt or unreadable"},
   };
   for (const Case &c : cases) {
      Disk disk = good;
      // Offset 512 stands for wiping the whole primary header sector, signature included. The
      // other offsets have one byte inverted, which is certain to change it and so to break a
      // checksum.
      if (c.damagedByte == 512) {
         memset(disk.bytes.data() + 512, 0, 512);
      } else {
         disk.bytes[c.damagedByte] ^= 0xFF;
      }
      logLines.clear();
      table = Partition_ReadTable(ReadDisk, &disk, sectors, 512);
      ASSERT_NE(table, nullptr) << c.what;
      EXPECT_TRUE(Logged(c.line)) << c.what;
      // Just the surviving copy is kept as a location, and its first sector tells which one it is.
      ASSERT_EQ(table->numLocations, 1) << c.what;
      EXPECT_EQ(table->locations[0].firstSector, c.firstSector) << c.what;
      EXPECT_EQ(Records(table), want) << c.what;
      Partition_FreeTable(table);
   }

   Disk neither = good;
   // Byte 16 of each header begins its checksum, so both copies fail while their signatures
   // remain.
   neither.bytes[512 + 16] ^= 0xFF;
   neither.bytes[good.bytes.size() - 512 + 16] ^= 0xFF;
   logLines.clear();
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &neither, sectors, 512), nullptr);
   EXPECT_TRUE(Logged("Partition:Both Primary and Secondary GPT tables are corrupt"));

   /* Without GPT detection the protective MBR is an ordinary one. */
   table = Partition_ReadTableEx(ReadDisk, (void *)&good, sectors, 512, true);
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(table->kind, (uint32_t)PARTITION_TABLE_MBR);
   // The single protective entry starts at sector 1 and covers the remaining 16383 sectors.
   const std::vector<Seen> protective = {{1, 0, PARTITION_SCHEME_MBR, 0xEE, 1, sectors - 1}};
   EXPECT_EQ(Records(table), protective);
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, HiddenGptPartitionSatisfiesTheToolsAndRereads) {
   /* Partition 2 is also mapped by a hybrid MBR. */
   Disk disk = GptPartitioned("-n 1:2048:4095 -t 1:8300 -n 2:4096:8191 -t 2:0700 -h 2");
   const uint64_t sectors = disk.bytes.size() / 512;
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, sectors, 512);
   ASSERT_NE(table, nullptr);
   ASSERT_EQ(table->numLocations, 2);
   const PartitionRecord *second = table->partitions->next;
   ASSERT_EQ(second->number, 2u);
   EXPECT_STREQ(Partition_GetTypeName(second), "Basic Data");
   // Hiding has to change both GPT copies and the hybrid MBR entry, all of them in the table's raw
   // copies. The disk bytes don't change until WriteBack.
   ASSERT_TRUE(Partition_Hide(table, second, 512));
   WriteBack(table, disk);
   Partition_FreeTable(table);

   // sgdisk verifies the checksums and compares the two copies, so this fails if hiding left a
   // checksum stale or changed one copy alone.
   EXPECT_NE(Ask(disk, "sgdisk -v").find("No problems found"), std::string::npos);
   EXPECT_NE(Ask(disk, "sgdisk -i 2").find("3B9E5A14-7D62-4F8C-A1D7-52C86E0F93B4"),
             std::string::npos);
   bool hybridHidden = false;
   for (int slot = 0; slot < 4; slot++) {
      const uint8_t *e = disk.bytes.data() + 446 + slot * 16;
      // The slot of the hybrid entry is up to sgdisk, so it is found by its values: start and
      // count are both 4096, which is 0x1000, stored as 00 10.
      if (e[8] == 0x00 && e[9] == 0x10 && e[12] == 0x00 && e[13] == 0x10) {
         // The hidden type must be set and the active flag must be clear.
         hybridHidden = e[4] == 0x2D && e[0] == 0;
      }
   }
   EXPECT_TRUE(hybridHidden);

   logLines.clear();
   table = Partition_ReadTable(ReadDisk, &disk, sectors, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(table->numLocations, 2);
   EXPECT_STREQ(Partition_GetTypeName(table->partitions), "Linux FS");
   EXPECT_STREQ(Partition_GetTypeName(table->partitions->next), "Tarnex Reserved");
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, HiddenMbrPartitionsShowTheHiddenType) {
   Disk disk = Partitioned("label: dos\n"
                           "start=2048, size=2048, type=83, bootable\n"
                           "start=8192, size=8192, type=5\n"
                           "start=10240, size=2048, type=7\n");
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
   ASSERT_NE(table, nullptr);
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      // The extended entry is left as it is, since it leads to the logical partition; its type is
      // checked to be still 5 below.
      if (!Partition_IsExtended(r)) {
         EXPECT_TRUE(Partition_Hide(table, r, 512));
      }
   }
   WriteBack(table, disk);
   Partition_FreeTable(table);
   // There is one logical partition and so no link entry, which makes our numbers and those of
   // sfdisk agree. A number missing from the dump would give an empty type and fail the
   // comparison.
   std::map<int, Dumped> dumped = DumpEntries(Ask(disk, "sfdisk --dump"));
   EXPECT_EQ(dumped[1].type, "2d");
   EXPECT_EQ(dumped[2].type, "5");
   EXPECT_EQ(dumped[5].type, "2d");
   EXPECT_EQ(disk.bytes[446], 0) << "the active flag goes with the type";
}

TEST_F(PartitionTest, BsdDisklabelInsideASlice) {
   const std::string image = BlankImage(8 << 20);
   /* fdisk's nested BSD mode: slice 1 of type a5 with a 4.2BSD and a swap partition. */
   RunTool("fdisk " + image, "o\nn\np\n1\n2048\n+4M\nt\na5\nb\ny\n"
                         "n\na\n4096\n+1M\nn\nb\n6144\n+1M\nt\na\n7\nt\nb\n1\n"
                         "w\nr\nw\n");
   const Disk good = LoadImage(image);
   std::filesystem::remove(image);

   PartitionTable *table = Partition_ReadTable(ReadDisk, (void *)&good, 0, 512);
   ASSERT_NE(table, nullptr);
   // The slice is reported as a container and the partitions in its label count from 5, with
   // starts relative to the disk. In this fdisk mode +1M ends one sector further on, hence 2049
   // sectors and not 2048.
   const std::vector<Seen> want = {
      {1, 1, PARTITION_SCHEME_MBR, 0xA5, 2048, 8192},
      {5, 0, PARTITION_SCHEME_BSD, 7, 4096, 2049},
      {6, 0, PARTITION_SCHEME_BSD, 1, 6144, 2049},
   };
   EXPECT_EQ(Records(table), want);
   std::vector<std::string> names;
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      names.push_back(Partition_GetTypeName(r));
      EXPECT_FALSE(Partition_IsExtended(r));
   }
   EXPECT_EQ(names, (std::vector<std::string>{"BSD/386", "4.2BSD", "Swap"}));
   // Hiding is refused for a partition described by a disklabel.
   EXPECT_FALSE(Partition_Hide(table, table->partitions->next, 512));
   Partition_FreeTable(table);

   uint8_t *label = nullptr;
   // The label is in the second sector of the slice, which starts at 2048.
   const size_t labelAt = 2049 * 512;
   // fails tells damage that loses the whole table from damage that drops a single BSD partition
   // and keeps the rest.
   struct Case {
      const char *what;
      size_t offset;
      uint32_t value;
      bool fails;
      const char *line;
   } cases[] = {
      {"first magic", 0, 0, true, "Partition:Invalid slice magic number."},
      {"second magic", 132, 0, true, "Partition:Invalid slice magic number."},
      /* 23 entries end at byte 516, beyond the sector. */
      {"too many", 138, 23, true, "Partition: Too many BSD partitions (23)"},
      {"before the slice", 148 + 4, 2047, false, "Ignoring BSD partition with invalid offset."},
      {"empty", 148, 0, false, "Ignoring BSD partition with size 0."},
   };
   for (const Case &c : cases) {
      Disk disk = good;
      label = disk.bytes.data() + labelAt;
      // The partition count is a 16-bit field, so just its low byte is changed; a 32-bit write
      // would also overwrite the field after it.
      if (c.offset == 138) {
         label[138] = static_cast<uint8_t>(c.value);
      } else {
         for (int i = 0; i < 4; i++) {
            label[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
         }
      }
      logLines.clear();
      table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
      EXPECT_TRUE(Logged(c.line)) << c.what;
      if (c.fails) {
         EXPECT_EQ(table, nullptr) << c.what;
         continue;
      }
      ASSERT_NE(table, nullptr) << c.what;
      // The slice itself and the BSD partition that wasn't damaged.
      EXPECT_EQ(table->numPartitions, 2u) << c.what;
      Partition_FreeTable(table);
   }

   /* A slice inside an extended partition is a broken table. */
   Disk nested;
   nested.bytes.assign(1 << 20, 0);
   // The slice entry is put in the extended boot record at sector 100 instead of the MBR, the one
   // place where a slice is accepted.
   PutEntry(nested.bytes, 0, 0, 0x05, 100, 1000);
   PutEntry(nested.bytes, 100, 0, 0xA5, 10, 100);
   logLines.clear();
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &nested, 0, 512), nullptr);
   EXPECT_TRUE(Logged("Partition: Invalid entry (BSD slice in non-MBR desc. sector)"));
}

TEST_F(PartitionTest, TypeNamesAndExtendedTypes) {
   struct Case {
      uint32_t scheme, type;
      const char *name;
   } cases[] = {
      {PARTITION_SCHEME_MBR, 0x00, "Empty"},
      {PARTITION_SCHEME_MBR, 0x0F, "Win95 Ext'd (LBA)"},
      {PARTITION_SCHEME_MBR, 0x2D, "Tarnex Hidden"},
      {PARTITION_SCHEME_MBR, 0x61, "SpeedStor"},
      {PARTITION_SCHEME_MBR, 0x87, "NTFS volume set"},
      {PARTITION_SCHEME_MBR, 0xF2, "DOS secondary"},
      {PARTITION_SCHEME_MBR, 0xFF, "BBT"},
      {PARTITION_SCHEME_MBR, 0x13, "Unknown"},
      {PARTITION_SCHEME_BSD, 14, "Vinum"},
      {PARTITION_SCHEME_BSD, 17, "Linux"},
      {PARTITION_SCHEME_BSD, 15, "Unknown"},
      {7, 0, "Bug!"},
   };
   for (const Case &c : cases) {
      // A zeroed record is enough here: for the MBR and BSD schemes the name follows from the
      // scheme and type alone. A scheme outside the known ones must give "Bug!" and not fail.
      PartitionRecord record = {};
      record.scheme = c.scheme;
      record.type = c.type;
      EXPECT_STREQ(Partition_GetTypeName(&record), c.name) << c.scheme << "/" << c.type;
   }
   const uint32_t extended[] = {0x05, 0x0F, 0x85};
   // Goes through every value of the type byte, so a type wrongly taken for extended is found too.
   // The same record under the BSD scheme must not count as extended, because there the numbers
   // mean other things: 5 isn't a container.
   for (uint32_t type = 0; type < 256; type++) {
      PartitionRecord record = {};
      record.type = type;
      const bool want = std::find(std::begin(extended), std::end(extended), type) !=
                        std::end(extended);
      EXPECT_EQ(Partition_IsExtended(&record), want) << type;
      record.scheme = PARTITION_SCHEME_BSD;
      EXPECT_FALSE(Partition_IsExtended(&record));
   }

   /* GPT names by type GUID, in on-disk order; an unlisted GUID has none. */
   Disk disk = GptPartitioned("-a 8 -n 1:2048:2559 -t 1:8200 -n 2:2560:3071 -t 2:FD00 "
                              "-n 3:3072:3583 -t 3:0C01 -n 4:3584:4095 -t 4:8E00 "
                              "-n 5:4096:4607 -t 5:AF00 -n 6:4608:5119 -t 6:8301 "
                              "-n 7:5120:5631 -t 7:EF00");
   // The disk size is given, so both GPT copies are in reach of the reader.
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, disk.bytes.size() / 512, 512);
   ASSERT_NE(table, nullptr);
   std::vector<std::string> names;
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      names.push_back(Partition_GetTypeName(r));
   }
   EXPECT_EQ(names, (std::vector<std::string>{"Linux Swap", "Linux Raid", "Microsoft Reserved",
                                              "Linux Lvm", "Apple HFS", "Linux Reserved",
                                              "Efi System"}));
   PartitionRecord unlisted = *table->partitions;
   // The type GUID comes first in a GPT entry, so changing one bit of byte 0 turns a listed type
   // into one without a name.
   unlisted.entry[0] ^= 1;
   EXPECT_STREQ(Partition_GetTypeName(&unlisted), "Unknown");
   Partition_FreeTable(table);
}

} // namespace
