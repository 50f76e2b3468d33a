/*
 * The partition reader over disk images partitioned by sfdisk and over hand-made damage.
 */
#include "partition/partition.h"

#include "base/log.h"
#include "misc/codec/crc32.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> logLines;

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

uint64_t ReadDisk(void *context, uint64_t first, uint64_t count, void *buffer) {
   Disk *disk = static_cast<Disk *>(context);
   disk->reads++;
   if (disk->failAll || (first + count) * 512 > disk->bytes.size()) {
      return 0;
   }
   memcpy(buffer, disk->bytes.data() + first * 512, count * 512);
   return count * 512;
}

/* A disk of the given size partitioned by an sfdisk script. */
Disk Partitioned(const std::string &script, uint64_t bytes = 8 << 20) {
   const std::filesystem::path image =
      std::filesystem::temp_directory_path() /
      ("partition_test_" + std::to_string(getpid()) + ".img");
   std::filesystem::remove(image);
   { std::ofstream(image.string()); }
   std::filesystem::resize_file(image, bytes);
   const std::string command = "sfdisk -q " + image.string() + " >/dev/null";
   FILE *sfdisk = popen(command.c_str(), "w");
   EXPECT_NE(sfdisk, nullptr);
   fputs(script.c_str(), sfdisk);
   EXPECT_EQ(pclose(sfdisk), 0) << script;
   std::ifstream in(image.string(), std::ios::binary);
   Disk disk;
   disk.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   std::filesystem::remove(image);
   return disk;
}

struct Seen {
   uint32_t number, container, scheme, type;
   uint64_t start, size;
   bool operator==(const Seen &) const = default;
};

std::vector<Seen> Records(const PartitionTable *table) {
   std::vector<Seen> seen;
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      seen.push_back({r->number, r->container, r->scheme, r->type, r->start, r->size});
   }
   return seen;
}

void PutLe32(uint8_t *p, uint32_t v) {
   for (int i = 0; i < 4; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

void PutEntry(std::vector<uint8_t> &disk, uint64_t sector, int slot, uint8_t type,
              uint32_t first, uint32_t count) {
   uint8_t *e = disk.data() + sector * 512 + 446 + slot * 16;
   e[4] = type;
   PutLe32(e + 8, first);
   PutLe32(e + 12, count);
   disk[sector * 512 + 510] = 0x55;
   disk[sector * 512 + 511] = 0xAA;
}

/* Rewrites the primary GPT header's field at offset and seals the header again. */
void PatchGptHeader(Disk &disk, size_t offset, uint32_t value) {
   uint8_t *header = disk.bytes.data() + 512;
   PutLe32(header + offset, value);
   PutLe32(header + 16, 0);
   Crc_BuildTables(true);
   PutLe32(header + 16, Crc_Update(0, header, 92, true));
}

class PartitionTest : public ::testing::Test {
protected:
   void SetUp() override {
      logLines.clear();
      Log_SetSink(RecordingSink);
   }
   void TearDown() override { Log_SetSink(nullptr); }

   bool Logged(const std::string &text) {
      for (const std::string &line : logLines) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

TEST_F(PartitionTest, MbrWithExtendedChainIsNumberedAndSorted) {
   Disk disk = Partitioned("label: dos\n"
                           "x2 : start=2048, size=2048, type=83\n"
                           "x4 : start=8192, size=8192, type=5\n"
                           "x5 : start=10240, size=2048, type=83\n"
                           "x6 : start=14336, size=1024, type=fb\n");
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, 0, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(table->kind, (uint32_t)PARTITION_TABLE_MBR);
   ASSERT_EQ(table->numPartitions, 5u);
   /* The second extended boot record: the link entry's own start. */
   ASSERT_EQ(table->numLocations, 3);
   const uint64_t secondEbr = table->locations[2].firstSector;
   EXPECT_GE(secondEbr, 12288u);
   EXPECT_LT(secondEbr, 14336u);
   const std::vector<Seen> want = {
      {2, 0, PARTITION_SCHEME_MBR, 0x83, 2048, 2048},
      {4, 1, PARTITION_SCHEME_MBR, 0x05, 8192, 8192},
      {5, 0, PARTITION_SCHEME_MBR, 0x83, 10240, 2048},
      {6, 1, PARTITION_SCHEME_MBR, 0x05, secondEbr, Records(table)[3].size},
      {7, 0, PARTITION_SCHEME_MBR, 0xFB, 14336, 1024},
   };
   EXPECT_EQ(Records(table), want);
   uint8_t guid[16];
   EXPECT_FALSE(Partition_GetGptTypeGuid(table->partitions, guid));
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, PrimaryGptGivesTypeGuidsInDiskOrder) {
   Disk disk = Partitioned("label: gpt\n"
                           "start=8192, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                           "start=2048, size=4096, type=5C7D1E90-2B4A-4C61-8E3F-71A9D2B04C36\n");
   PartitionTable *table = Partition_ReadTable(ReadDisk, &disk, disk.bytes.size() / 512, 512);
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(table->kind, (uint32_t)PARTITION_TABLE_GPT);
   EXPECT_EQ(table->numLocations, 1);
   const std::vector<Seen> want = {
      {2, 0, PARTITION_SCHEME_GPT, 0xEE, 2048, 4096},
      {1, 0, PARTITION_SCHEME_GPT, 0xEE, 8192, 2048},
   };
   EXPECT_EQ(Records(table), want);
   EXPECT_EQ(table->partitions->active, 0u);
   EXPECT_EQ(table->partitions->next->active, 1u);
   uint8_t guid[16];
   ASSERT_TRUE(Partition_GetGptTypeGuid(table->partitions, guid));
   const uint8_t kravo[16] = {0x90, 0x1E, 0x7D, 0x5C, 0x4A, 0x2B, 0x61, 0x4C,
                              0x8E, 0x3F, 0x71, 0xA9, 0xD2, 0xB0, 0x4C, 0x36};
   EXPECT_EQ(memcmp(guid, kravo, 16), 0);
   Partition_FreeTable(table);
}

TEST_F(PartitionTest, DamagedGptHeadersGiveNoTable) {
   const std::string script = "label: gpt\nstart=2048, size=4096, type=L\n";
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
   PatchGptHeader(shortArray, 80, 127);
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
   PutEntry(protective.bytes, 0, 0, 0xEE, 1, 2047);
   EXPECT_EQ(Partition_ReadTable(ReadDisk, &protective, 0, 512), nullptr);
}

TEST_F(PartitionTest, ChainDeeperThan128StopsAndKeepsWhatWasFound) {
   Disk disk;
   const uint32_t base = 64;
   const uint32_t links = 140;
   disk.bytes.assign((base + (links + 2) * 64) * 512ull, 0);
   PutEntry(disk.bytes, 0, 0, 0x05, base, (links + 1) * 64);
   for (uint32_t i = 0; i < links; i++) {
      const uint32_t rel = i * 64;
      PutEntry(disk.bytes, base + rel, 0, 0x83, 1, 1);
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

} // namespace
