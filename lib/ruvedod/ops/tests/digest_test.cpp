/*
 * Digest disks over hosted sparse disks: the header a read-write open writes (checked with
 * Python struct), the size estimate, the missing and refused digests, the CID repair of a
 * read-write open and its absence on a read-only one, the journal, the disks too large for a
 * digest, the code table and the digest entries of a new disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/ops/digestLibInt.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/ops/ruveDodClone.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodDelete.h"
#include "ruvedod/ops/ruveDodDigest.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Capacity in 512-byte sectors. With 8 sectors to a 4096-byte hash block this makes 2621440
// blocks, one bit each in the hash bitmap.
constexpr uint64_t kDiskSectors = 20971520; /* 10 GiB */
// The size DigestLib_FileEstimateSize gives for kDiskSectors. Entries of 20 bytes for 2621440
// blocks take 102400 sectors; from sector 768 they end at 103168, inside this size.
constexpr uint64_t kDigestSectors = 104448;
// Directly behind the header, which takes 4096 bytes, or sectors 0 to 7.
constexpr uint64_t kJournalSector = 8;
// Start of the hash bitmap, after the single journal sector. Its 2621440 bits fill 640 sectors, 9
// to 648.
constexpr uint64_t kHashSector = 9;
// Start of the hash entries; sectors 649 to 767 lie between the bitmap and them.
constexpr uint64_t kEntrySector = 768;

// True when a recorded line equals the given one in full, prefix and newline included.
bool Logged(const std::string &line)
{
   for (const std::string &logged : GzaTest::LoggedLines()) {
      if (logged == line) {
         return true;
      }
   }
   return false;
}

// Bits are numbered from the lowest bit of each byte: bit 11 is bit 3 of byte 1. Both the journal
// and the hash bitmap are read this way. The caller keeps the index inside the vector.
bool Bit(const std::vector<uint8_t> &bytes, uint64_t i)
{
   return (bytes[i / 8] >> (i % 8) & 1) != 0;
}

// Fixture for a disk and the digest disk beside it. Helpers open a disk, do one thing and close it
// again, so a test sees what reached the files and not the state of an open handle. mDisk and
// mDigest name the pair that Pair, Header and OpenClose work on, and tests that move or copy a
// disk point them elsewhere.
class DigestTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
      // Only the names are set here. The files come from Pair or Sparse, so a test can choose
      // sizes or leave one of them out.
      mDisk = mDir.File("disk.tvdk");
      mDigest = mDir.File("disk-digest.tvdk");
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }

   // Creates a hosted sparse disk in a single file. Capacity and grain size are in sectors, so 128
   // is a grain of 64 KiB.
   void Sparse(const std::string &path, uint64_t sectors)
   {
      RuveDodCreateParam param = {};
      param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.fileName = const_cast<char *>(path.c_str());
      param.u.sparse.capacity = sectors;
      param.u.sparse.grainSize = 128;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr)) << path;
   }
   /* Sets (or, with NULL, removes) a key on a disk that has no digest open. */
   void Set(const std::string &path, const char *key, const char *value)
   {
      // The disk is opened without its digest here. The test of a missing digest relies on that:
      // it sets the file name first and the type with a second call, and the name has to survive
      // that second open.
      DiskHandle h = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK |
                                              RUVEDOD_OPEN_NOCHANGETRACK, nullptr, &h));
      EXPECT_EQ(RUVEDOD_SUCCESS, value != nullptr ? RuveDod_DBSet(h, key, value)
                                                  : RuveDod_DBRemove(h, key));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   }
   std::string Get(const std::string &path, const char *key)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &h));
      char *value = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(h, key, &value));
      std::string text = value != nullptr ? value : "<none>";
      Mem_Free(value);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      return text;
   }
   /* disk.tvdk of 10 GiB with a digest disk of the estimated size beside it. */
   void Pair(uint64_t diskSectors = kDiskSectors, uint64_t digestSectors = kDigestSectors)
   {
      Sparse(mDisk, diskSectors);
      Sparse(mDigest, digestSectors);
      // Both disks exist before the keys tie them together. The file name is stored bare and is
      // resolved beside the disk, and the digest disk has to carry its own flag or its open is
      // refused.
      Set(mDigest, "isDigest", "true");
      Set(mDisk, "digestFilename", "disk-digest.tvdk");
      Set(mDisk, "digestType", "file");
   }
   std::vector<uint8_t> ReadSectors(const std::string &path, uint64_t sector, uint64_t count)
   {
      // The filler differs from the zeros of an unwritten sector, so a read that failed does not
      // pass for an empty digest.
      std::vector<uint8_t> bytes(count * 512, 0xEE);
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY |
                                              RUVEDOD_OPEN_NOCHANGETRACK, nullptr, &h));
      if (h != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(h, sector, count, bytes.data(), nullptr, nullptr));
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      }
      return bytes;
   }
   // The sector count comes from the size of the vector, so the data has to be a whole number of
   // 512-byte sectors.
   void WriteSectors(const std::string &path, uint64_t sector, const std::vector<uint8_t> &bytes)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK |
                                              RUVEDOD_OPEN_NOCHANGETRACK, nullptr, &h));
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Write(h, sector, bytes.size() / 512, bytes.data(), nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   }
   // The first 8 sectors, 4096 bytes, read from the digest disk through the library.
   std::vector<uint8_t> Header() { return ReadSectors(mDigest, 0, 8); }
   /* Opens the disk and closes it again; whether its digest was open, and its CID. */
   bool OpenClose(uint32_t flags, uint32_t *cid = nullptr)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK | flags, nullptr, &h));
      if (h == nullptr) {
         return false;
      }
      // Both the digest state and the CID are taken while the handle is open; the CID is what a
      // test compares with the one stored at 0x10 of the digest header.
      const bool open = RuveDod_HasOpenDigest(h);
      if (cid != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_GetContentID(h, cid));
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      return open;
   }
   /* The header's fields as the Python reader of the layout prints them. */
   std::string PythonDump(const std::vector<uint8_t> &header)
   {
      // Goes through files to a separate reader written in Python, so the layout is checked by
      // code that shares no structure with the library. The vector has to hold at least 4096
      // bytes, since that many are written out.
      const std::string file = mDir.File("header.bin");
      const std::string out = mDir.File("header.txt");
      std::ofstream(file, std::ios::binary)
         .write(reinterpret_cast<const char *>(header.data()), 4096);
      const std::string command = std::string("/usr/bin/python3 '") + GZA_SOURCE_DIR +
                                  "/lib/ruvedod/ops/tests/support/digest_header.py' dump '" + file +
                                  "' > '" + out + "'";
      EXPECT_EQ(0, system(command.c_str())) << command;
      std::ifstream in(out);
      return std::string(std::istreambuf_iterator<char>(in), {});
   }

   GzaTest::ScratchDir mDir;
   std::string mDisk;
   std::string mDigest;
};

// The first read-write open finds an empty digest disk and fills in its header. The test checks
// the header field by field against the 10 GiB disk, then looks at the size estimate and the
// handle of the open digest.
TEST_F(DigestTest, AReadWriteOpenWritesTheHeaderOfTheDisk)
{
   Pair();
   std::vector<uint8_t> first(512);
   for (size_t i = 0; i < first.size(); i++) {
      // A pattern that is neither zero nor constant; its first eight bytes, 01 04 07 0a 0d 10 13
      // 16, appear as "first" in the dump below.
      first[i] = static_cast<uint8_t>(i * 3 + 1);
   }
   WriteSectors(mDisk, 0, first);
   uint32_t cid = 0;
   ASSERT_TRUE(OpenClose(0, &cid));
   char cidText[16];
   snprintf(cidText, sizeof cidText, "0x%x", cid);
   // The sizes follow from each other: 20971520 sectors are 2621440 blocks of 4096 bytes, whose
   // bitmap takes 327680 bytes or 640 sectors. Journal chunks of 8388608 bytes make 1280 for the
   // disk, so the journal needs 160 bytes and fits into one sector.
   EXPECT_EQ(std::string("magic=0xdcc0dedc\nblocksize=4096\nhashblocks=2621440\n"
                         "covered=20971520\ncid=") +
                cidText +
                "\nalg=1\none=1\nentry=20\nvalid=1\nhasfirst=1\nwide=0\nchunks=1280\n"
                "chunksize=8388608\nuncovered=0\njstart=8\nhstart=9\nestart=768\nhsectors=640\n"
                "jsectors=1\nhbytes=327680\njbytes=160\nbuffer=1280\nepc=80\nextra=0\n"
                "first=0104070a0d101316\noutside=0\n",
             PythonDump(Header()));
   const std::vector<uint8_t> copy = Header();
   // The header keeps a full copy of the disk's first sector from offset 0x6C.
   EXPECT_EQ(0, memcmp(copy.data() + 0x6C, first.data(), 512));

   DiskHandle h = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
   ASSERT_TRUE(RuveDod_HasOpenDigest(h));
   uint64_t estimate = 0;
   EXPECT_EQ(DIGESTLIB_SUCCESS, DigestLib_FileEstimateSize(static_cast<DigestHandle *>(h->digest),
                                                           kDiskSectors, &estimate));
   EXPECT_EQ(104448u, estimate);
   EXPECT_NE(nullptr, RuveDod_GetDigestDiskHandle(h));
   // The digest library and the disk library have to name the same handle for the digest disk.
   EXPECT_EQ(DigestLib_FileGetDiskHandle(static_cast<DigestHandle *>(h->digest)),
             RuveDod_GetDigestDiskHandle(h));
   uint8_t has = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_HasDigestAndOpened(h, &has));
   EXPECT_EQ(1, has);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
}

// A digest file that is gone does not stop the disk from opening. The open logs the loss and
// removes both keys, so the next open no longer looks for the file. The digest library called
// directly reports the missing file instead.
TEST_F(DigestTest, AMissingDigestIsForgottenAndTheDiskOpensWithoutIt)
{
   Sparse(mDisk, 4096);
   Set(mDisk, "digestFilename", "gone-digest.tvdk");
   Set(mDisk, "digestType", "file");
   EXPECT_FALSE(OpenClose(0));
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : " + mDisk +
                      ": could not open digest disk: A digest operation has failed (66).\n"));
   EXPECT_TRUE(Logged("DIGESTLIB-FILE :DigestLibFileOpenInt : digest disk '" +
                      mDir.File("gone-digest.tvdk") + "' not present.\n"));
   EXPECT_EQ("<none>", Get(mDisk, "digestFilename"));
   EXPECT_EQ("<none>", Get(mDisk, "digestType"));

   DiskHandle h = nullptr;
   // With the keys removed the disk opens without a digest, and its handle can serve for the
   // direct call.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
   DigestHandle *digest = nullptr;
   EXPECT_EQ(DIGESTLIB_FILENOTFOUND, DigestLib_FileOpen(mDir.File("gone-digest.tvdk").c_str(), h,
                                                        RUVEDOD_OPEN_LOCK, 0, 128, &digest));
   EXPECT_EQ(nullptr, digest);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
}

// The flag has to be present and true; "TRUE" is accepted here and Pair uses "true", so either
// spelling works. The case without the key has to run first, because Set then leaves a value
// behind for the later ones.
TEST_F(DigestTest, ADigestDiskMustSayItIsOne)
{
   Sparse(mDisk, 4096);
   Sparse(mDigest, 2048);
   struct Case {
      const char *isDigest;
      const char *line;
   } cases[] = {
      {nullptr, "DIGESTLIB-FILE : DigestLibFileOpenInt: DDB_DIGEST_FLAG is likely not set.\n"},
      {"false", "DIGESTLIB-FILE : DigestLibFileOpenInt: DDB_DIGEST_FLAG is not set to TRUE.\n"},
      {"TRUE", nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.isDigest != nullptr ? c.isDigest : "(missing)");
      if (c.isDigest != nullptr) {
         Set(mDigest, "isDigest", c.isDigest);
      }
      GzaTest::LoggedLines().clear();
      DiskHandle h = nullptr;
      // This disk names no digest of its own, so opening it touches none; the digest is opened by
      // the explicit call that follows.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
      DigestHandle *digest = nullptr;
      const DigestLibError err =
         DigestLib_FileOpen(mDigest.c_str(), h, RUVEDOD_OPEN_LOCK, 0, 128, &digest);
      if (c.line != nullptr) {
         EXPECT_EQ(DIGESTLIB_FAILED, err);
         EXPECT_EQ(nullptr, digest);
         EXPECT_TRUE(Logged(c.line));
      } else {
         EXPECT_EQ(DIGESTLIB_SUCCESS, err);
         // The digest was opened against the disk handle, so it is closed before that handle is.
         EXPECT_EQ(DIGESTLIB_SUCCESS, DigestLib_FileClose(digest));
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   }
}

// The header stores the CID of the disk it describes. The test plants a different one and compares
// the two kinds of open: read-only keeps the header and logs that it does, read-write logs the
// mismatch and stores the disk's CID.
TEST_F(DigestTest, ACidMismatchIsRepairedReadWriteAndKeptReadOnly)
{
   Pair();
   uint32_t cid = 0;
   ASSERT_TRUE(OpenClose(0, &cid));
   std::vector<uint8_t> header = Header();
   // Flipping fixed bits gives a value that differs from the CID whatever the CID is.
   const uint32_t other = cid ^ 0x5A5A5A5Au;
   memcpy(header.data() + 0x10, &other, 4);
   WriteSectors(mDigest, 0, header);
   char line[160];

   GzaTest::LoggedLines().clear();
   EXPECT_TRUE(OpenClose(RUVEDOD_OPEN_RDONLY));
   // Read-only goes first, because the read-write open below replaces the planted CID.
   EXPECT_EQ(header, Header()) << "a read-only open keeps the header byte for byte";
   snprintf(line, sizeof line, "DIGESTLIB-FILE : DigestLibFileOpenInt: Digest opened read-only, "
            "skipping digest          header re-init 0x%x\n", other);
   EXPECT_TRUE(Logged(line));

   GzaTest::LoggedLines().clear();
   uint32_t now = 0;
   EXPECT_TRUE(OpenClose(0, &now));
   snprintf(line, sizeof line,
            "DIGESTLIB-FILE : DigestLibFileOpenInt: CID mismatch -> disk=0x%x, header=0x%x.\n",
            now, other);
   EXPECT_TRUE(Logged(line));
   header = Header();
   uint32_t stored = 0;
   memcpy(&stored, header.data() + 0x10, 4);
   EXPECT_EQ(now, stored);
   // The byte at 0x17 is 1 again after the read-write open, as it is in the journal and child
   // tests.
   EXPECT_EQ(1, header[0x17]);
}

/* The buffer size at 0x5C of a damaged header, kept by a read-only open, sizes no buffer
 * beyond what a digest ever writes: neither a huge value nor one that wraps to zero. */
TEST_F(DigestTest, ADamagedBufferSizeInAKeptHeaderIsBounded)
{
   Pair();
   ASSERT_TRUE(OpenClose(0));
   // Each round starts from this copy, so the damage of one round does not mix with that of the
   // next.
   const std::vector<uint8_t> sound = Header();
   for (uint64_t sectors : {uint64_t{1} << 50, ~uint64_t{7}}) {
      std::vector<uint8_t> header = sound;
      memcpy(header.data() + 0x5C, &sectors, 8);
      WriteSectors(mDigest, 0, header);
      // A read-only open keeps the header as it is, so the damaged size is still stored while the
      // digest is open. The digest has to open all the same.
      EXPECT_TRUE(OpenClose(RUVEDOD_OPEN_RDONLY)) << sectors;
      EXPECT_EQ(header, Header()) << sectors;
   }
}

/* A kept header whose block or journal-chunk size cannot be divided by is made anew, not used. */
TEST_F(DigestTest, AKeptHeaderWithUnsoundSizesIsMadeAnew)
{
   Pair();
   ASSERT_TRUE(OpenClose(0));
   const std::vector<uint8_t> sound = Header();
   const struct {
      size_t offset;
      uint32_t value;
   } damages[] = {{0x04, 0}, {0x04, 100}, {0x20, 0}, {0x20, 1000}};
   // Offset 0x04 is the block size and 0x20 the journal chunk size. Besides zero itself, 100 and
   // 1000 lead to a zero divisor in whole numbers: 100 / 512 and 1000 / 4096 are both 0.
   for (const auto &damage : damages) {
      std::vector<uint8_t> header = sound;
      memcpy(header.data() + damage.offset, &damage.value, 4);
      WriteSectors(mDigest, 0, header);
      EXPECT_TRUE(OpenClose(0)) << damage.offset << " " << damage.value;
      // The remade header equals the first one in every byte, the CID included, since nothing was
      // written to the disk in between.
      EXPECT_EQ(sound, Header()) << damage.offset << " " << damage.value;
   }
}

/* A digest whose whole hash bitmap and the sectors after it are set, and a journal. */
class DigestJournalTest : public DigestTest {
protected:
   // Sets up a digest by order: the open writes the header first, then the journal, the bitmap and
   // the sectors behind it are overwritten directly. With every hash bit set, each zero bit found
   // later was cleared by an open. The journal has to be one whole sector, or it would run into
   // the bitmap.
   void Prepare(const std::vector<uint8_t> &journal)
   {
      Pair();
      ASSERT_TRUE(OpenClose(0));
      WriteSectors(mDigest, kJournalSector, journal);
      WriteSectors(mDigest, kHashSector, std::vector<uint8_t>(640 * 512, 0xFF));
      // Covers sectors 649 to 831, that is 183 sectors: the gap after the bitmap and the first 64
      // sectors of hash entries.
      mTail.assign((kEntrySector + 64 - kHashSector - 640) * 512, 0);
      for (size_t i = 0; i < mTail.size(); i++) {
         // The values run from 1 to 251 and are never zero, so clearing that went past the end of
         // the bitmap would show up.
         mTail[i] = static_cast<uint8_t>(i % 251 + 1);
      }
      WriteSectors(mDigest, kHashSector + 640, mTail);
   }
   /* The hash bits cleared, as [first, end) runs. */
   std::vector<std::pair<uint64_t, uint64_t>> Cleared()
   {
      // Joins neighbouring clear bits into one run, so bits 6144 to 8191 come back as {6144,
      // 8192}. The limit 2621440 is the number of bits in the 640 sectors. An untouched bitmap
      // gives an empty list.
      const std::vector<uint8_t> bits = ReadSectors(mDigest, kHashSector, 640);
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      for (uint64_t i = 0; i < 2621440; i++) {
         if (!Bit(bits, i)) {
            if (!runs.empty() && runs.back().second == i) {
               runs.back().second = i + 1;
            } else {
               runs.push_back({i, i + 1});
            }
         }
      }
      return runs;
   }
   // What Prepare wrote behind the bitmap, kept so that a test can compare it after the open.
   std::vector<uint8_t> mTail;
};

// A set journal bit says that the hashes of a chunk can no longer be relied on. The next
// read-write open clears those hash bits and then the journal.
TEST_F(DigestJournalTest, JournaledChunksLoseTheirHashes)
{
   std::vector<uint8_t> journal(512, 0);
   journal[0] = 0x28; /* chunks 3 and 5 */
   Prepare(journal);
   std::vector<uint8_t> header = Header();
   // Takes away the mark at 0x17 that the first open left; the open below has to set it again.
   header[0x17] = 0;
   WriteSectors(mDigest, 0, header);
   EXPECT_TRUE(OpenClose(0));
   // A chunk of 8 MiB holds 2048 blocks of 4096 bytes, so chunk 3 covers blocks 6144 to 8191 and
   // chunk 5 covers 10240 to 12287. Chunk 4 between them keeps its hashes.
   const std::vector<std::pair<uint64_t, uint64_t>> expected = {{6144, 8192}, {10240, 12288}};
   EXPECT_EQ(expected, Cleared());
   EXPECT_EQ(std::vector<uint8_t>(512, 0), ReadSectors(mDigest, kJournalSector, 1));
   EXPECT_EQ(1, Header()[0x17]);
   EXPECT_EQ(mTail, ReadSectors(mDigest, kHashSector + 640, mTail.size() / 512));
}

// The disk has chunks 0 to 1279, but the journal sector has room for 4096 bits. A run that starts
// at 1280 clears nothing. One that starts at 1279 is cut to that chunk: 1279 * 2048 = 2619392 up
// to 2621440, the end of the bitmap.
TEST_F(DigestJournalTest, RunsEndAtTheNumberOfJournalChunks)
{
   struct Case {
      const char *name;
      uint64_t firstBit;
      std::vector<std::pair<uint64_t, uint64_t>> cleared;
   } cases[] = {
      {"a run past the chunks ends the walk", 1280, {}},
      {"a run into the padding bits is cut", 1279, {{2619392, 2621440}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Prepare creates both disks from nothing, so the directory is emptied before each case.
      std::filesystem::remove_all(mDir.Path());
      std::filesystem::create_directories(mDir.Path());
      std::vector<uint8_t> journal(512, 0);
      for (uint64_t bit = c.firstBit; bit < 4096; bit++) {
         journal[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
      Prepare(journal);
      EXPECT_TRUE(OpenClose(0));
      EXPECT_EQ(c.cleared, Cleared());
      EXPECT_EQ(mTail, ReadSectors(mDigest, kHashSector + 640, mTail.size() / 512))
         << "the hash entries are left alone";
      const std::vector<uint8_t> after = ReadSectors(mDigest, kJournalSector, 1);
      // The bit of the last real chunk is clear after the open, while the padding bits behind it
      // stay as they were.
      EXPECT_FALSE(Bit(after, 1279));
      EXPECT_TRUE(Bit(after, 1280));
   }
}

// A digest is refused from 2^32 sectors on, and the refusal has to come before anything is
// written. The disk itself still opens. The limit is tried through the disk's open, through the
// digest library and at header initialisation.
TEST_F(DigestTest, ADiskOfTwoToTheThirtyTwoSectorsRefusesItsDigest)
{
   Sparse(mDigest, 2048);
   Set(mDigest, "isDigest", "true");
   // A disk made of one zero extent reaches 2 TiB without using space. Its text names the digest
   // directly, with the ddb. prefix that the key functions leave out.
   std::ofstream(mDisk) << "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
                           "createType=\"custom\"\n\n# Extent description\nRW 4294967296 ZERO\n\n"
                           "# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n"
                           "ddb.digestFilename = \"disk-digest.tvdk\"\nddb.digestType = \"file\"\n";
   EXPECT_FALSE(OpenClose(0));
   EXPECT_TRUE(Logged("DIGESTLIB-FILE : DigestLibFileOpenInt: a disk of 4294967296 sectors is "
                      "too large for a digest.\n"));
   EXPECT_EQ(std::vector<uint8_t>(4096, 0), Header()) << "nothing is written";

   DiskHandle h = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
   DigestHandle *digest = nullptr;
   EXPECT_EQ(DIGESTLIB_TOOLARGE,
             DigestLib_FileOpen(mDigest.c_str(), h, RUVEDOD_OPEN_LOCK, 0, 128, &digest));
   EXPECT_EQ(nullptr, digest);
   /* Header initialisation refuses such a disk the same way, before it writes. */
   DigestHandle *fresh = DigestLibAllocHandle();
   // Both sides of the handle point at the same open disk. That is enough because the size is
   // refused before the call writes to either; the check of the digest header at the end confirms
   // it.
   fresh->disk = h;
   fresh->digestDisk = h;
   EXPECT_EQ(DIGESTLIB_TOOLARGE, DigestLibFileInitHeader(nullptr, 1ull << 32, 1, 0, 0, fresh));
   // Releases the digest handle alone; the disk handle is closed by its own call afterwards.
   DigestLibFreeHandle(fresh);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   EXPECT_EQ(std::vector<uint8_t>(4096, 0), Header());
}

// The three arrays run in parallel and need the same length, as the loop counts over the codes.
// Codes 0 to 10 have a text and an id of their own; 11 and 0xFFFFFFFF show that values beyond them
// share a common answer.
TEST(DigestCodes, TextsOfTheCodes)
{
   const char *const texts[] = {
      "The operation completed successfully", "Memory exhausted", "I/O error",
      "Cryptography error", "Operation failed", "Operation cancelled", "File not found",
      "RuveDod failed", "Invalid parameter", "The disk is too large", "Unknown error",
      "Unknown digest error", "Unknown digest error"};
   const char *const ids[] = {
      "msg.digest.success", "msg.digest.mem", "msg.digest.io", "msg.digest.crypto",
      "msg.digest.failed", "msg.digest.cancelled", "msg.digest.filenotfound",
      "msg.digest.ruvedoderror", "msg.digest.invalid", "msg.digest.toolarge",
      "msg.digest.unknown", "msg.digest.digest.unknown", "msg.digest.digest.unknown"};
   const DigestLibError codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFFFu};
   for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
      EXPECT_STREQ(texts[i], DigestLib_Err2String(codes[i])) << codes[i];
      EXPECT_STREQ(ids[i], DigestLib_Err2MsgId(codes[i])) << codes[i];
   }
}

// The entries for a new disk depend on the open digest of the source disk, on the creation flags
// and on the new file name. The paths under /elsewhere are not created; the calls use them as
// names.
TEST_F(DigestTest, ANewDiskOfADiskWithADigestNamesItsOwn)
{
   Pair(8192);
   const std::string other = mDir.File("other.tvdk");
   Sparse(other, 8192);
   DiskHandle h = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
   ASSERT_TRUE(RuveDod_HasOpenDigest(h));
   DiskHandle n = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(other.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &n));
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
   param.fileName = const_cast<char *>("/elsewhere/new.tvdk");
   // With this flag the call succeeds and adds no entry, although the source disk has a digest
   // open.
   param.createFlags = RUVEDOD_CREATE_FLAG_NO_DIGEST;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodDigestSetDDBEntries(h, n, &param));
   char *value = nullptr;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(n, "digestFilename", &value));
   EXPECT_EQ(nullptr, value);
   param.fileName = const_cast<char *>("/elsewhere/disk.tvdk");
   param.createFlags = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodDigestSetDDBEntries(h, n, &param));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(n, "digestFilename", &value));
   // The name is built from the new disk's file name, "disk.tvdk" to "disk-digest.tvdk", and is
   // stored without its directory.
   EXPECT_STREQ("disk-digest.tvdk", value);
   Mem_Free(value);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(n, "digestType", &value));
   EXPECT_STREQ("file", value);
   Mem_Free(value);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(n));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   EXPECT_EQ(nullptr, RuveDod_GetDigestDiskHandle(nullptr));
}

/* A parent with a digest disk of the native flat type that digest children sit on. */
class DigestChildTest : public DigestTest {
protected:
   // Order matters here: the disk and the digest's two files exist before the keys name them, and
   // the open at the end writes the digest header that children are then compared with. The digest
   // is a flat file of 2048 sectors with a text descriptor, which carries the digest flag from the
   // start.
   void SetUp() override
   {
      DigestTest::SetUp();
      Sparse(mDisk, 8192);
      std::ofstream(mDir.File("pd.flat"), std::ios::binary | std::ios::trunc);
      ASSERT_EQ(0, truncate(mDir.File("pd.flat").c_str(), 2048 * 512));
      std::ofstream(mDigest, std::ios::binary | std::ios::trunc)
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=00000001\n"
         << "parentCID=ffffffff\ncreateType=\"nativeFlat\"\n\nRW 2048 FLAT \"pd.flat\" 0\n"
         << "\n#DDB\n\nddb.adapterType = \"ide\"\nddb.isDigest = \"true\"\n";
      Set(mDisk, "digestFilename", "disk-digest.tvdk");
      Set(mDisk, "digestType", "file");
      ASSERT_TRUE(OpenClose(0));
      mChild = mDir.File("child.tvdk");
      mChildDigest = mDir.File("child-digest.tvdk");
   }
   // Creates mChild on an open parent. Capacity and adapter type are not filled in.
   RuveDodError Child(DiskHandle parent)
   {
      RuveDodCreateParam param = {};
      param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
      param.fileName = const_cast<char *>(mChild.c_str());
      return RuveDod_CreateChild(parent, &param, nullptr, nullptr);
   }
   // Creates the child from a metadata-only, read-only parent handle, so the parent's digest is
   // not held open by the test itself. Extra flags are added to that open and carry over to the
   // parent digest.
   RuveDodError ChildOfClosedParent(uint32_t flags = 0)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY |
                                              flags, nullptr, &h));
      const RuveDodError err = Child(h);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      return err;
   }
   // Reads the stored CID through a metadata-only open, without changing the disk.
   uint32_t CidOf(const std::string &path)
   {
      DiskHandle h = nullptr;
      uint32_t cid = 0;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &h));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_GetContentID(h, &cid));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      return cid;
   }

   std::string mChild;
   std::string mChildDigest;
};

// A new child has the content of its parent, so its digest can begin with the parent's header
// unchanged. That includes the CID, which the child disk shares at this point. Deleting the child
// removes the digest with it.
TEST_F(DigestChildTest, AChildGetsACopyOfItsParentsDigestMetadata)
{
   const std::vector<uint8_t> parentHeader = Header();
   ASSERT_EQ(RUVEDOD_SUCCESS, ChildOfClosedParent());
   EXPECT_EQ("child-digest.tvdk", Get(mChild, "digestFilename"));
   EXPECT_EQ("file", Get(mChild, "digestType"));
   EXPECT_EQ("true", Get(mChildDigest, "isDigest"));
   const std::vector<uint8_t> childHeader = ReadSectors(mChildDigest, 0, 8);
   EXPECT_EQ(parentHeader, childHeader);
   uint32_t stored = 0;
   memcpy(&stored, childHeader.data() + 0x10, 4);
   EXPECT_EQ(CidOf(mChild), stored);

   DiskHandle h = nullptr;
   // The child is opened together with its parent.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mChild.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT,
                                           nullptr, &h));
   EXPECT_TRUE(RuveDod_HasOpenDigest(h));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));

   /* The child goes with its digest. */
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Unlink(mChild.c_str(), nullptr));
   EXPECT_FALSE(std::filesystem::exists(mChild));
   EXPECT_FALSE(std::filesystem::exists(mChildDigest));
}

// The parent digest describes another content than the parent disk has, so copying it would give
// the child wrong hashes. The creation fails instead and leaves no child digest behind.
TEST_F(DigestChildTest, AParentDigestOfAnotherCidFailsTheChild)
{
   std::vector<uint8_t> header = Header();
   const uint32_t cid = CidOf(mDisk);
   // One more than the real CID, so the two always differ; both values appear in the log line
   // checked below.
   const uint32_t other = cid + 1;
   memcpy(header.data() + 0x10, &other, 4);
   WriteSectors(mDigest, 0, header);
   GzaTest::LoggedLines().clear();
   EXPECT_EQ(static_cast<RuveDodError>(RUVEDOD_DIGEST), ChildOfClosedParent());
   char line[300];
   snprintf(line, sizeof line, "DIGESTLIB-FILE : DigestLib_FlushMetaDataToDisk: digest header of "
            "parent digest has CID 0x%x new CID of child digest is 0x%x, parent digest may be "
            "corrupt, failing meta-data update on child.\n", other, cid);
   EXPECT_TRUE(Logged(line));
   EXPECT_TRUE(Logged("RUVEDOD-LIB_CREATE   : RuveDodPostCreateChild: could not init child digest "
                      "disk: Invalid parameter (8).\n"));
   EXPECT_FALSE(std::filesystem::exists(mChildDigest));
}

// Another handle holds the parent's digest read-write, so its header cannot be copied. Creating
// the child still succeeds, and its digest gets a new header with the child's CID.
TEST_F(DigestChildTest, ALockedParentDigestGivesTheChildAFreshHeader)
{
   DiskHandle writer = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &writer));
   ASSERT_TRUE(RuveDod_HasOpenDigest(writer));
   GzaTest::LoggedLines().clear();
   /* The parent digest's open carries the parent's flags: no lock retries keep this short. */
   EXPECT_EQ(RUVEDOD_SUCCESS, ChildOfClosedParent(RUVEDOD_OPEN_NO_LOCK_RETRIES));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(writer));
   bool lockLine = false;
   for (const std::string &l : GzaTest::LoggedLines()) {
      // Compares only the beginning of the line, since the text after the colon is the reason
      // reported for the lock failure.
      lockLine |= l.find("DIGESTLIB-FILE : DigestLib_FlushMetaDataToDisk: open (0x400c) failed "
                         "with lock failure: ") == 0;
   }
   EXPECT_TRUE(lockLine);
   const std::vector<uint8_t> header = ReadSectors(mChildDigest, 0, 8);
   uint32_t magic = 0;
   uint32_t stored = 0;
   memcpy(&magic, header.data(), 4);
   memcpy(&stored, header.data() + 0x10, 4);
   EXPECT_EQ(kDigestMagic, magic);
   EXPECT_EQ(CidOf(mChild), stored);
   EXPECT_EQ(1, header[0x17]);
   EXPECT_EQ(0, header[0x18]) << "a fresh header has no copy of the first sector";
}

// Renaming moves both files, derives the digest's new name from the disk's and updates the key
// that refers to it. The header moves along byte for byte, and deleting the disk under its new
// name removes both files again.
TEST_F(DigestTest, ARenamedDiskTakesItsDigestAlong)
{
   Pair(8192);
   ASSERT_TRUE(OpenClose(0));
   const std::vector<uint8_t> header = Header();
   const std::string moved = mDir.File("moved.tvdk");
   const std::string movedDigest = mDir.File("moved-digest.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Rename(mDisk.c_str(), moved.c_str(), nullptr));
   EXPECT_FALSE(std::filesystem::exists(mDisk));
   EXPECT_FALSE(std::filesystem::exists(mDigest));
   EXPECT_TRUE(std::filesystem::exists(movedDigest));
   EXPECT_EQ("moved-digest.tvdk", Get(moved, "digestFilename"));
   EXPECT_EQ(header, ReadSectors(movedDigest, 0, 8));
   // Points the helpers at the new names, so that OpenClose opens the renamed disk.
   mDisk = moved;
   mDigest = movedDigest;
   EXPECT_TRUE(OpenClose(0)) << "the renamed disk opens with its digest";

   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Unlink(moved.c_str(), nullptr));
   EXPECT_FALSE(std::filesystem::exists(moved));
   EXPECT_FALSE(std::filesystem::exists(movedDigest));
}

// The copy gets a digest named after it, with the flag and keys set, and it opens with that
// digest. A clone meant as a child is refused when the chosen parent has no digest, and neither
// the child nor its digest is left behind.
TEST_F(DigestTest, ACloneGetsADigestOfItsOwn)
{
   Pair(8192, 2048); /* the estimate for the disk: a clone keeps it */
   ASSERT_TRUE(OpenClose(0));
   const std::string copy = mDir.File("copy.tvdk");
   DiskHandle src = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mDisk.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY,
                                           nullptr, &src));
   ASSERT_TRUE(RuveDod_HasOpenDigest(src));
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
   param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
   param.fileName = const_cast<char *>(copy.c_str());
   // The capacity is left at zero; the log line below shows that the source's 8192 sectors are
   // used.
   param.u.sparse.grainSize = 128;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(src, &param, nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(src));
   EXPECT_TRUE(Logged("RUVEDOD-LIB_CLONE   : RuveDodCloneGrowDigest: cloning digest with name='" +
                      mDir.File("copy-digest.tvdk") +
                      "', grain=128, capacity=8192, digest=2048.\n"));
   EXPECT_EQ("copy-digest.tvdk", Get(copy, "digestFilename"));
   EXPECT_EQ("true", Get(mDir.File("copy-digest.tvdk"), "isDigest"));
   // From here on the helpers work on the copy.
   mDisk = copy;
   mDigest = mDir.File("copy-digest.tvdk");
   EXPECT_TRUE(OpenClose(0)) << "the clone opens with its digest";

   /* A child clone needs a parent with a digest for the digest clone to sit on. */
   const std::string plain = mDir.File("plain.tvdk");
   Sparse(plain, 8192);
   const std::string child = mDir.File("child.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(copy.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY,
                                           nullptr, &src));
   // The same parameters serve again with another file name; the parent given to the call is the
   // plain disk without digest keys.
   param.fileName = const_cast<char *>(child.c_str());
   EXPECT_EQ(static_cast<RuveDodError>(RUVEDOD_INVAL),
             RuveDod_CloneChild(src, plain.c_str(), &param, nullptr, nullptr, 0));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(src));
   EXPECT_TRUE(Logged("RUVEDOD-LIB_CLONE   :RuveDodCloneGrowDigest: Invalid attempt to take clone "
                      "of child whose parent, " + plain + ", has no digest.\n"));
   EXPECT_FALSE(std::filesystem::exists(child));
   EXPECT_FALSE(std::filesystem::exists(mDir.File("child-digest.tvdk")));
}

// A child digest with a broken header is thrown away and created again on top of the parent
// digest. The hashes seen through it are then the parent's, which no longer fit the chunks the
// child has written, so those are cleared in the new digest.
TEST_F(DigestChildTest, ABadChildDigestIsMadeAgainFromItsParentAndLosesWhatTheChildWrote)
{
   /* Hash blocks 0-1023 (the disk's one journal chunk) valid in the parent digest. */
   WriteSectors(mDigest, kHashSector, std::vector<uint8_t>(512, 0xFF));
   ASSERT_EQ(RUVEDOD_SUCCESS, ChildOfClosedParent());
   std::vector<uint8_t> data(512, 0x5A);
   DiskHandle h = nullptr;
   // The write goes to the child without its digest open, so the digest learns nothing of it.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mChild.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT |
                                           RUVEDOD_OPEN_NOCHANGETRACK, nullptr, &h));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(h, 0, 1, data.data(), nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   std::vector<uint8_t> header = ReadSectors(mChildDigest, 0, 8);
   // Damages the magic number at the start of the header, so the open cannot accept the digest.
   header[0] ^= 0xFF;
   WriteSectors(mChildDigest, 0, header);

   GzaTest::LoggedLines().clear();
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mChild.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT,
                                           nullptr, &h));
   EXPECT_TRUE(RuveDod_HasOpenDigest(h));
   bool remade = false;
   for (const std::string &l : GzaTest::LoggedLines()) {
      remade |= l.find("RUVEDOD-LIB_CREATE   : CREATE CHILD: \"" + mChildDigest + "\"") == 0;
   }
   EXPECT_TRUE(remade) << "the digest is a new child of the parent's digest";
   uint32_t cid = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_GetContentID(h, &cid));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   header = ReadSectors(mChildDigest, 0, 8);
   uint32_t magic = 0;
   uint32_t stored = 0;
   memcpy(&magic, header.data(), 4);
   memcpy(&stored, header.data() + 0x10, 4);
   EXPECT_EQ(kDigestMagic, magic);
   EXPECT_EQ(cid, stored);
   EXPECT_EQ(1, header[0x17]);
   EXPECT_EQ(0x5A, header[0x6C]) << "the child's first sector";
   /* The chunk the child's own link holds counts as journaled: its hashes are gone. */
   const std::vector<uint8_t> hashes = ReadSectors(mChildDigest, kHashSector, 1);
   // The disk of 8192 sectors has 1024 blocks, and 1024 bits are 128 bytes. One written sector
   // clears the hashes of the whole chunk.
   EXPECT_EQ(std::vector<uint8_t>(128, 0), std::vector<uint8_t>(hashes.begin(), hashes.begin() + 128));
   EXPECT_EQ(std::vector<uint8_t>(512, 0xFF), ReadSectors(mDigest, kHashSector, 1))
      << "the parent digest is left alone";
}

} // namespace
