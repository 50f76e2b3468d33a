/*
 * The disk stream over an in-memory disk: the bytes of chunks, records and runs against
 * Python's struct, what the metadata carries and how it is applied, malformed input, the room
 * a Read needs, the deadline and the sectors Close still writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nfclib/disk/nfcFileDskStream.h"
#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"
#include "support/nfcDskFakeDisk.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using NfcDskTest::FakeDisk;

// Big enough that the chunks in most tests fit in one Read: 300 data sectors take 8 + 8 + 300 *
// 512 = 153616 of the 262144 bytes.
constexpr size_t kChunk = 256 * 1024;

/* The chunk of one Read (empty for 0); the result in *result. */
std::vector<uint8_t>
ReadChunk(NfcFileDskHandle *h, size_t size = kChunk, int64_t *result = nullptr)
{
   std::vector<uint8_t> buffer(size, 0xCC); /* stale bytes that must not reach the wire */
   const int64_t r = NfcFileDskOps.Read(h, buffer.data(), size);
   if (result != nullptr) {
      *result = r;
   }
   // An error (-1) and the end of the stream (0) both give an empty vector here, so a test that
   // must tell them apart passes result.
   buffer.resize(r > 0 ? static_cast<size_t>(r) : 0);
   return buffer;
}

// Passes the return value of Write through: the full chunk size on success, -1 on failure.
int64_t
WriteChunk(NfcFileDskHandle *h, const std::vector<uint8_t> &chunk,
           NfcProgressFunc progress = nullptr, void *data = nullptr)
{
   return NfcFileDskOps.Write(h, chunk.data(), chunk.size(), progress, data);
}

/* The entries of a metadata chunk, header included. */
Entries
DecodeMeta(const std::vector<uint8_t> &chunk)
{
   // Walks the records by their length fields, starting after the 8-byte chunk header. Fewer than
   // 12 bytes left without a terminator ends the loop and fails the test. The marker in lens[0] is
   // not compared here; the struct comparison covers it.
   Entries out;
   size_t pos = 8;
   while (pos + 12 <= chunk.size()) {
      uint32_t lens[3];
      // Records follow each other without padding, so the lengths may be unaligned and are copied
      // out rather than read through a pointer.
      memcpy(lens, chunk.data() + pos, sizeof lens);
      if (lens[1] == 0) {
         EXPECT_EQ(pos + 12, chunk.size()) << "the terminator ends the chunk";
         return out;
      }
      const char *key = reinterpret_cast<const char *>(chunk.data() + pos + 12);
      // Both strings are taken up to their NUL, and the value starts lens[1] bytes after the key
      // because that length counts the key's NUL. For adapterType=ide the lengths are 12 and 4, so
      // pos moves from 8 to 36.
      out.emplace_back(key, key + lens[1]);
      pos += 12 + lens[1] + lens[2];
   }
   ADD_FAILURE() << "no terminator";
   return out;
}

// The 8-byte chunk header: 0x87654321 in little-endian order, the metadata flag and three zero
// bytes.
std::vector<uint8_t>
Hdr(bool meta)
{
   std::vector<uint8_t> b = {0x21, 0x43, 0x65, 0x87, static_cast<uint8_t>(meta), 0, 0, 0};
   return b;
}

// Appends v with its low byte first on any host, so 0x12345678 becomes 78 56 34 12.
void
Put32(std::vector<uint8_t> &b, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      b.push_back(static_cast<uint8_t>(v >> (8 * i)));
   }
}

// Both lengths include the terminating NUL, as the stream requires. The entry k=v therefore has
// lengths 2 and 2 and takes 12 + 2 + 2 = 16 bytes.
void
PutEntry(std::vector<uint8_t> &b, const std::string &key, const std::string &value)
{
   Put32(b, 0xdeadbeef);
   Put32(b, static_cast<uint32_t>(key.size() + 1));
   Put32(b, static_cast<uint32_t>(value.size() + 1));
   b.insert(b.end(), key.c_str(), key.c_str() + key.size() + 1);
   b.insert(b.end(), value.c_str(), value.c_str() + value.size() + 1);
}

// The terminator is a record header of twelve zero bytes, so a chunk without entries is 8 + 12 =
// 20 bytes long.
std::vector<uint8_t>
MetaChunk(const Entries &entries)
{
   std::vector<uint8_t> b = Hdr(true);
   for (const auto &[k, v] : entries) {
      PutEntry(b, k, v);
   }
   b.insert(b.end(), 12, 0);
   return b;
}

// Writes an 8-byte run header and then dataBytes of fill. The low bits of countFlags count sectors
// and 0x8000 marks a data run. The byte count is a separate argument, so a test can announce more
// sectors than it sends.
void
PutRun(std::vector<uint8_t> &b, uint16_t countFlags, size_t dataBytes = 0, uint8_t fill = 0x5A)
{
   Put32(b, 0x12345678);
   b.push_back(static_cast<uint8_t>(countFlags));
   b.push_back(static_cast<uint8_t>(countFlags >> 8));
   b.push_back(0);
   b.push_back(0);
   b.insert(b.end(), dataBytes, fill);
}

/* Sector s, byte j of the data pattern; never a zero sector. */
uint8_t
Pattern(uint64_t s, uint64_t j)
{
   // The values run from 1 to 251, and since s shifts the sequence, neighbouring sectors differ
   // and a sector sent out of place is noticed. Sectors 251 apart look the same.
   return static_cast<uint8_t>((s + j) % 251 + 1);
}

// Each test gets its own in-memory disk, bound in place of the disk library while the test runs.
// TearDown also removes a test clock, which would otherwise stay in force for later tests.
class NfcFileDskStreamTest : public ::testing::Test {
protected:
   void SetUp() override { NfcDskTest::Bind(&mDisk); }
   void TearDown() override
   {
      NfcFileDskSetClockForTest(nullptr);
      NfcDskTest::Unbind();
   }
   // Opens a handle that counts its metadata as already sent, so the first Read returns sectors.
   // Tests of the metadata chunk call mDisk.Open directly instead.
   NfcFileDskHandle *Source(uint64_t capacity, uint32_t conv = 0)
   {
      NfcFileDskHandle *h = mDisk.Open(capacity, conv);
      h->metadataDone = 1;
      return h;
   }
   FakeDisk mDisk;
};

// Saves chunks from the stream code as files and lets a Python script build the same bytes
// independently. The helpers above are not used for the expected bytes, so a mistake in them
// cannot hide one in the stream.
TEST_F(NfcFileDskStreamTest, StreamBytesAgreeWithPythonStruct)
{
   GzaTest::ScratchDir dir{"gza-dsk-stream-bytes"};
   const auto save = [&](const std::string &name, const std::vector<uint8_t> &bytes) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the script reads it.
      std::ofstream(dir.File(name + ".bin"), std::ios::binary)
         .write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
   };
   {
      NfcFileDskHandle *h = Source(1);
      // One zero sector is a run header without data, 16 bytes with the chunk header. The Read
      // after it finds curSector at the capacity and returns 0.
      save("one_zero", ReadChunk(h));
      EXPECT_EQ(0u, ReadChunk(h).size());
      NfcDskTest::Close(h);
   }
   {
      NfcFileDskHandle *h = Source(100);
      save("zeros_100", ReadChunk(h));
      NfcDskTest::Close(h);
   }
   {
      NfcFileDskHandle *h = Source(100);
      for (uint64_t i = 0; i < mDisk.sectors.size(); i++) {
         mDisk.sectors[i] = Pattern(i / 512, i % 512);
      }
      save("data_100", ReadChunk(h));
      NfcDskTest::Close(h);
   }
   /* Zero, data and zero again, so that runs change kind inside one pass. */
   {
      NfcFileDskHandle *h = Source(70);
      // Sectors 65 and 66 become data, so 70 sectors are sent as runs of 64 and 1 zero, 2 data and
      // 3 zero sectors. The second run is short because the kind changes.
      memset(mDisk.sectors.data() + 65 * 512, 0x11, 2 * 512);
      save("mixed", ReadChunk(h));
      NfcDskTest::Close(h);
   }
   mDisk.keys = {"adapterType"};
   mDisk.values = {{"adapterType", "ide"}};
   {
      NfcFileDskHandle *h = mDisk.Open(1, 0);
      save("adapter_ide", ReadChunk(h));
      NfcDskTest::Close(h);
   }
   {
      NfcFileDskHandle *h = mDisk.Open(1, 0);
      // The content id is sent as lower-case hex without a prefix or padding: 0xA1B2C3 becomes
      // a1b2c3.
      h->info->cid = 0xA1B2C3;
      mDisk.keys = {"nfcSourceCID"}; /* the disk's own copy is not sent */
      mDisk.values = {{"nfcSourceCID", "ffff"}};
      save("source_cid", ReadChunk(h));
      NfcDskTest::Close(h);
   }
   {
      // When the keys cannot be listed, the Read still yields a valid chunk, made of the header
      // and the terminator.
      mDisk.noKeyList = true;
      NfcFileDskHandle *h = mDisk.Open(1, 0);
      save("no_keys", ReadChunk(h));
      NfcDskTest::Close(h);
   }
   // The two hex assertions pin the script's own packing to literal bytes: 100 | 0x8000 is 0x8064,
   // stored as 64 80, and the lengths of adapterType and ide are 12 and 4 with their NULs. The
   // names of differing files are printed and the exit status becomes 1.
   const std::string script =
      "import struct, sys, os\n"
      "d = sys.argv[1]\n"
      "H = lambda meta: struct.pack('<IB3x', 0x87654321, meta)\n"
      "R = lambda n, data: struct.pack('<IHH', 0x12345678, n | (0x8000 if data else 0), 0)\n"
      "E = lambda k, v: struct.pack('<III', 0xdeadbeef, len(k) + 1, len(v) + 1) + k + b'\\0' "
      "+ v + b'\\0'\n"
      "T = struct.pack('<III', 0, 0, 0)\n"
      "pattern = bytes((s + j) % 251 + 1 for s in range(100) for j in range(512))\n"
      "want = {\n"
      " 'one_zero': H(0) + R(1, False),\n"
      " 'zeros_100': H(0) + R(64, False) + R(36, False),\n"
      " 'data_100': H(0) + R(100, True) + pattern,\n"
      " 'mixed': H(0) + R(64, False) + R(1, False) + R(2, True) + b'\\x11' * 1024"
      " + R(3, False),\n"
      " 'adapter_ide': H(1) + E(b'adapterType', b'ide') + T,\n"
      " 'source_cid': H(1) + E(b'nfcSourceCID', b'a1b2c3') + T,\n"
      " 'no_keys': H(1) + T,\n"
      "}\n"
      "assert bytes.fromhex('785634126480') == R(100, True)[:6]\n"
      "assert bytes.fromhex('efbeadde0c00000004000000') == E(b'adapterType', b'ide')[:12]\n"
      "bad = [n for n, b in want.items() if open(os.path.join(d, n + '.bin'), 'rb').read() != b]\n"
      "print(' '.join(bad))\n"
      "sys.exit(1 if bad else 0)\n";
   std::ofstream(dir.File("check.py")) << script;
   const std::string command = "python3 " + dir.File("check.py") + " " + dir.Path();
   // system returns 0 only when the shell ran python3 and the script exited with 0, so a missing
   // interpreter fails the test too.
   EXPECT_EQ(0, system(command.c_str()));
}

/* One byte that is not zero makes its sector data, wherever it lies in the sector and the
 * sector in the pass; the data run then lies between zero runs in the chunk. */
TEST_F(NfcFileDskStreamTest, ASingleNonZeroByteMakesADataSector)
{
   // More than two full zero runs of 64, so the zeros before the last sector, 129 of them, must be
   // split into 64, 64 and 1.
   constexpr uint64_t kSectors = 130;
   for (const uint64_t sector : {uint64_t{0}, uint64_t{70}, kSectors - 1}) {
      // The offsets lie on both sides of 8-byte and 64-byte borders and at the two ends of the
      // sector, where a scan by words or blocks could miss a byte.
      for (const uint64_t byte : {0, 7, 8, 63, 64, 300, 511}) {
         NfcFileDskHandle *h = Source(kSectors);
         // This relies on Open starting from a zero disk: a byte left by an earlier iteration in
         // another sector would add a data run that want does not have.
         mDisk.sectors[sector * 512 + byte] = 0x42;
         std::vector<uint8_t> want = Hdr(false);
         // Splits n zero sectors into runs of at most 64, starting afresh after the data run. For
         // sector 70 the runs are 64 and 6, then the data sector, then 59. For n = 0 no run is
         // added.
         const auto zeros = [&want](uint64_t n) {
            for (; n > 0; n -= std::min<uint64_t>(n, 64)) {
               PutRun(want, static_cast<uint16_t>(std::min<uint64_t>(n, 64)));
            }
         };
         zeros(sector);
         PutRun(want, 0x8001);
         want.insert(want.end(), mDisk.sectors.begin() + static_cast<long>(sector * 512),
                     mDisk.sectors.begin() + static_cast<long>(sector * 512 + 512));
         zeros(kSectors - sector - 1);
         EXPECT_EQ(want, ReadChunk(h)) << "sector " << sector << " byte " << byte;
         NfcDskTest::Close(h);
      }
   }
}

// The sent entries follow the order of mDisk.keys, and the generated ones come last. DecodeMeta
// keeps that order, so the comparison covers it as well.
TEST_F(NfcFileDskStreamTest, MetadataLeavesOutSkippedKeysAndAddsGeneratedOnes)
{
   // fcd.snap.a has an empty value and is left out, while fcd.snap.b is sent. The disk's own
   // nfcSourceCID holds ff, so sending it instead of the generated 1a2b would show.
   mDisk.keys = {"nfcSourceCID", "grain",         "KMFilters",   "iofilters.copy",
                 "iofilters.dirty", "sidecars",   "fcd.snap.a", "fcd.snap.b", "tools.a"};
   mDisk.values = {{"grain", "128"},        {"KMFilters", "k"}, {"iofilters.copy", "c"},
                   {"iofilters.dirty", "d"}, {"sidecars", "s"}, {"fcd.snap.a", ""},
                   {"fcd.snap.b", "x"},      {"tools.a", "1"},  {"nfcSourceCID", "ff"}};
   mDisk.tracker = "disk-ctk.tvdk";
   mDisk.keySafe = "keysafe-text";
   mDisk.keyId = 7;
   // The first two come from the content ids set on the handle below, 0x1a2b and 0xff, and the
   // third from the disk having a change tracker.
   const Entries generated = {{"nfcSourceCID", "1a2b"}, {"nfcSourceParentCID", "ff"},
                              {"nfcBlockTrack", "true"}};
   const struct {
      uint32_t conv;
      std::string failGet;
      Entries want;
   } cases[] = {
      {0, "", {{"fcd.snap.b", "x"}, {"tools.a", "1"}}},
      {NFC_CONV_KEEP_FILTERS,
       "",
       {{"KMFilters", "k"},
        {"iofilters.copy", "c"},
        {"iofilters.dirty", "d"},
        {"sidecars", "s"},
        {"fcd.snap.b", "x"},
        {"tools.a", "1"}}},
      /* A value that cannot be read ends the chunk: nothing after it, nothing generated. */
      {0, "tools.a", {{"fcd.snap.b", "x"}}},
   };
   for (const auto &c : cases) {
      mDisk.failGetKey = c.failGet;
      NfcFileDskHandle *h = mDisk.Open(1, c.conv);
      h->info->cid = 0x1a2b;
      h->info->parentCid = 0xff;
      Entries want = c.want;
      if (c.failGet.empty()) {
         want.insert(want.end(), generated.begin(), generated.end());
         // The key safe and its id go out only in the case that keeps filters, although the disk
         // has them in the other cases too. The id is sent as decimal text.
         if (c.conv != 0) {
            want.insert(want.end(), {{"nfcKeySafe", "keysafe-text"}, {"nfcKeyID", "7"}});
         }
      }
      const std::vector<uint8_t> chunk = ReadChunk(h);
      EXPECT_EQ(want, DecodeMeta(chunk)) << std::hex << c.conv << " " << c.failGet;
      // Metadata counts as sent even when a value could not be read, so the next Read goes on to
      // the sectors and does not retry.
      EXPECT_EQ(1, h->metadataDone);
      NfcDskTest::Close(h);
   }

   /* An entry that does not fit is left out without moving the position; later ones fit. */
   mDisk.failGetKey.clear();
   // Without a tracker there is no nfcBlockTrack entry, which would otherwise compete for the
   // little room left.
   mDisk.tracker.clear();
   mDisk.keys = {"big", "small"};
   mDisk.values = {{"big", std::string(100, 'b')}, {"small", "s"}};
   NfcFileDskHandle *h = mDisk.Open(1, 0);
   // The buffer has 80 bytes, of which the header and terminator take 20. The big entry needs 12 +
   // 4 + 101 = 117 bytes and cannot fit in the other 60, but small needs 12 + 6 + 2 = 20.
   const std::vector<uint8_t> chunk = ReadChunk(h, 8 + 12 + 12 + 6 + 2 + 40);
   EXPECT_EQ((Entries{{"small", "s"}}), DecodeMeta(chunk));
   NfcDskTest::Close(h);
}

TEST_F(NfcFileDskStreamTest, MetadataIsAppliedWithItsSkipsAndInterpretedKeys)
{
   // One chunk holds an entry for each rule: keys that depend on the conversion flags, keys that
   // are dropped in all three cases, such as deletable and the native ones, keys that set handle
   // or disk state, and a plain key.
   const Entries sent = {{"adapterType", "ide"},     {"virtualHWVersion", "21"},
                         {"grain", "128"},           {"deletable", "true"},
                         {"thinProvisioned", "1"},   {"nativeParentHint", "h"},
                         {"nativeParentCID", "1"},   {"nativeDeltaBytes", "1"},
                         {"objectParentUri", "u"},   {"isNativeLinkedClone", "1"},
                         {"nfcSourceCID", "1a2b3c"}, {"nfcSourceParentCID", "00ff"},
                         {"nfcBlockTrack", "true"},  {"iofilters", "f"},
                         {"nfcKeySafe", "ks"},       {"nfcKeyID", "42"},
                         {"tools.a", "1"}};
   // iofilters is stored under another name, iofilters.copy, and tools.a is stored unchanged,
   // whatever the flags are.
   const std::vector<std::pair<std::string, std::string>> always = {{"iofilters.copy", "f"},
                                                                    {"tools.a", "1"}};
   // The IDE flag by itself still lets the sent adapterType through. With all five flags set, the
   // adapter, the hardware version and the grain stay off the disk.
   const struct {
      uint32_t conv;
      Entries also; /* stored besides `always`, in front of it */
   } cases[] = {
      {0, {{"adapterType", "ide"}, {"virtualHWVersion", "21"}, {"grain", "128"}}},
      {NFC_CONV_ADAPTER_IDE, {{"adapterType", "ide"}, {"virtualHWVersion", "21"},
                              {"grain", "128"}}},
      {NFC_CONV_ADAPTER_IDE | NFC_CONV_ADAPTER_LSILOGIC | NFC_CONV_KEEP_HWVERSION |
          NFC_CONV_SESPARSE | NFC_CONV_KEEP_FILTERS,
       {}},
   };
   const std::vector<uint8_t> chunk = MetaChunk(sent);
   for (const auto &c : cases) {
      // The fake disk adds to these records with each call, so they are reset for each case.
      mDisk.sets.clear();
      mDisk.trackerSets = 0;
      mDisk.sidecarUpdates = 0;
      NfcFileDskHandle *h = mDisk.Open(1, c.conv);
      EXPECT_EQ(static_cast<int64_t>(chunk.size()), WriteChunk(h, chunk));
      // The comparison is ordered: the entries must reach the disk in the order they have in the
      // chunk.
      Entries want = c.also;
      want.insert(want.end(), always.begin(), always.end());
      EXPECT_EQ(want, mDisk.sets) << std::hex << c.conv;
      // The content ids are parsed as hex into the handle and are not stored as entries, so
      // leading zeros do not matter: 00ff gives 0xff.
      EXPECT_EQ(0x1a2b3cu, h->info->cid);
      EXPECT_EQ(0xffu, h->info->parentCid);
      EXPECT_EQ(1, mDisk.trackerSets);
      EXPECT_EQ((c.conv & NFC_CONV_KEEP_FILTERS) != 0 ? 1 : 0, mDisk.sidecarUpdates);
      EXPECT_EQ("ks", mDisk.setKeySafe);
      EXPECT_EQ(42u, mDisk.setKeyId);
      NfcDskTest::Close(h);
   }

   /* A content id that is not hex is logged and ignored; the write goes on. */
   const int32_t level = Nfc_SetLogLevel(NFC_LOG_ERROR);
   auto capture = std::make_unique<Pendrix::Service::ScopedLogCapture>();
   NfcFileDskHandle *h = mDisk.Open(1, 0);
   const std::vector<uint8_t> badCid = MetaChunk({{"nfcSourceCID", "12zz"}});
   EXPECT_EQ(static_cast<int64_t>(badCid.size()), WriteChunk(h, badCid));
   // The level is restored before the checks, so a failing one cannot leave it changed for later
   // tests.
   Nfc_SetLogLevel(level);
   const std::vector<std::string> lines = (*capture)->GetLines();
   capture.reset();
   EXPECT_EQ(kNfcFileDskNone, h->info->cid);
   // rfind with position 0 is a prefix test, so the message must begin the line, while text after
   // it is allowed.
   EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
                return l.rfind("[NFC ERROR]NfcFileDskWriteMetaData: Failed to decode source CID "
                               "('12zz')", 0) == 0;
             }));

   /* A refused entry, or a key id that is not decimal, fails the write. */
   mDisk.failSetKey = "tools.a";
   EXPECT_EQ(-1, WriteChunk(h, MetaChunk({{"tools.a", "1"}})));
   EXPECT_EQ(uint32_t{RUVEDOD_INVAL}, h->lastError);
   // The digits are followed by another character, so taking the leading 4 as the key id would be
   // wrong.
   EXPECT_EQ(-1, WriteChunk(h, MetaChunk({{"nfcKeyID", "4x"}})));
   NfcDskTest::Close(h);
}

TEST_F(NfcFileDskStreamTest, MalformedRecordsAndRunsFail)
{
   // The declared five bytes do end in a NUL, so checking the last byte is not enough. Only
   // comparing the string's real length, 2, with the declared one finds the fault.
   std::vector<uint8_t> keyTooLong = Hdr(true);
   Put32(keyTooLong, 0xdeadbeef);
   Put32(keyTooLong, 5); /* "ab\0" sent as five bytes: the key is shorter than idLen says */
   Put32(keyTooLong, 2);
   keyTooLong.insert(keyTooLong.end(), {'a', 'b', 0, 'c', 0, 'v', 0});
   keyTooLong.insert(keyTooLong.end(), 12, 0);
   std::vector<uint8_t> noNul = MetaChunk({{"abc", "v"}});
   // Offset 23 is the NUL after abc, behind the 8-byte chunk header and the 12-byte record header.
   noNul[8 + 12 + 3] = 'x';
   std::vector<uint8_t> valuePastEnd = MetaChunk({{"k", "v"}});
   // Offset 16 is the low byte of the value length. It now says 200, far more than the chunk has
   // left.
   valuePastEnd[8 + 8] = 200;
   std::vector<uint8_t> noTerminator = MetaChunk({{"k", "v"}});
   noTerminator.resize(noTerminator.size() - 12);
   std::vector<uint8_t> cutHeader = MetaChunk({});
   cutHeader.resize(8 + 6);

   std::vector<uint8_t> shortData = Hdr(false);
   PutRun(shortData, 0x8002, 512); /* two sectors announced, one sent */
   std::vector<uint8_t> cutRun = Hdr(false);
   PutRun(cutRun, 1);
   cutRun.insert(cutRun.end(), {0x78, 0x56, 0x34});
   // The first run of 64 fits a disk of 100 sectors, and the second would end at 128.
   std::vector<uint8_t> pastCapacity = Hdr(false);
   PutRun(pastCapacity, 64);
   PutRun(pastCapacity, 64);
   const struct {
      const char *name;
      std::vector<uint8_t> chunk;
   } cases[] = {
      {"key shorter than idLen", keyTooLong}, {"key without NUL", noNul},
      {"value past the end", valuePastEnd},   {"no terminator", noTerminator},
      {"cut record header", cutHeader},       {"data run short", shortData},
      {"cut run header", cutRun},             {"past the capacity", pastCapacity},
      {"cut chunk header", {0x21, 0x43, 0x65}},
   };
   for (const auto &c : cases) {
      NfcFileDskHandle *h = mDisk.Open(100, 0);
      EXPECT_EQ(-1, WriteChunk(h, c.chunk)) << c.name;
      EXPECT_NE(0u, h->lastError) << c.name;
      // A failed Write drops the sectors it had buffered. Otherwise Close would write part of a
      // bad chunk, such as the first 64 sectors of the past-the-capacity case; the empty write
      // list after Close confirms it.
      EXPECT_EQ(0u, h->bufFill) << c.name;
      NfcDskTest::Close(h);
      EXPECT_TRUE(mDisk.writes.empty()) << c.name;
   }
}

TEST_F(NfcFileDskStreamTest, ReadChecksItsRoomFirst)
{
   NfcFileDskHandle *h = mDisk.Open(3, 0);
   int64_t r = 0;
   // After the 8-byte header, 11 bytes are left, one too few for the terminator. The refusal
   // leaves metadataDone at 0, so the caller can repeat the Read with a larger buffer and lose
   // nothing.
   ReadChunk(h, 8 + 11, &r);
   EXPECT_EQ(-1, r);
   EXPECT_EQ(uint32_t{RUVEDOD_INVAL}, h->lastError);
   EXPECT_EQ(0, h->metadataDone);
   EXPECT_EQ(8u + 12u, ReadChunk(h, 8 + 12).size());
   /* 519 payload bytes cannot hold a sector with its run; 520 hold one. */
   ReadChunk(h, 8 + 519, &r);
   EXPECT_EQ(-1, r);
   // The refused Read has not moved the position, so the next one starts at sector 0 again.
   EXPECT_EQ(0u, h->curSector);
   mDisk.sectors[0] = 1;
   EXPECT_EQ(8u + 8u + 512u, ReadChunk(h, 8 + 520).size());
   EXPECT_EQ(1u, h->curSector);
   EXPECT_EQ(8u + 8u, ReadChunk(h).size()); /* the two zero sectors left */
   /* At the capacity any buffer ends the stream. */
   ReadChunk(h, 9, &r);
   EXPECT_EQ(0, r);
   NfcDskTest::Close(h);

   /* A handle whose disk is not open (a failed open, a mapping clone) refuses both ways. */
   h = mDisk.Open(3, 0);
   // Clears the flag by hand, which leaves a handle in the state that a failed open gives.
   h->opened = 0;
   ReadChunk(h, kChunk, &r);
   EXPECT_EQ(-1, r);
   EXPECT_EQ(-1, WriteChunk(h, MetaChunk({})));
   NfcDskTest::Close(h);

   /* A raw-device mapping sends its metadata and no sectors. */
   h = mDisk.Open(3, NFC_CONV_RDM);
   EXPECT_EQ(20u, ReadChunk(h).size());
   ReadChunk(h, kChunk, &r);
   EXPECT_EQ(0, r);
   NfcDskTest::Close(h);
}

uint64_t gNow = 0;
// Two readings are always 20 million units apart, so the deadline has passed whenever it is looked
// at again. The value never goes back.
uint64_t
JumpingClock()
{
   gNow += 20 * 1000 * 1000;
   return gNow;
}

// What RecordProgress has seen, and what it answers. Returning false asks the Write to stop.
struct Progress {
   std::vector<int> percents;
   bool answer = true;
};

bool
RecordProgress(void *data, int percent)
{
   auto *p = static_cast<Progress *>(data);
   p->percents.push_back(percent);
   return p->answer;
}

TEST_F(NfcFileDskStreamTest, TheDeadlineEndsAPassAndAsksForProgress)
{
   // The buffer passed to Read below could hold runs for the whole disk, so only the deadline can
   // end that chunk after 512 sectors.
   NfcFileDskSetClockForTest(JumpingClock);
   NfcFileDskHandle *h = Source(2048);
   /* Every pass outlives the deadline: one pass, one buffer of sectors, per Read. */
   const std::vector<uint8_t> chunk = ReadChunk(h, 4 * kChunk);
   EXPECT_EQ(8u + 8u * 8u, chunk.size()); /* 512 zero sectors: eight runs of 64 */
   EXPECT_EQ(512u, h->curSector);
   NfcDskTest::Close(h);

   h = mDisk.Open(2048, 0);
   // 1200 sectors in four runs. Two buffers of 512 are written, and 1024 of 2048 sectors is 50
   // percent; the last 176 sectors stay buffered.
   std::vector<uint8_t> data = Hdr(false);
   for (int i = 0; i < 4; i++) {
      PutRun(data, 0x8000 | 300, 300 * 512);
   }
   Progress progress;
   EXPECT_EQ(static_cast<int64_t>(data.size()), WriteChunk(h, data, RecordProgress, &progress));
   EXPECT_FALSE(progress.percents.empty());
   EXPECT_EQ(50, progress.percents.back()); /* two full buffers of 2048 sectors written */
   // With 176 sectors still buffered, the next Write fills the buffer during its second run, at
   // sector 1536. The cancel therefore comes before the third run, which would pass the capacity.
   progress.answer = false;
   EXPECT_EQ(-1, WriteChunk(h, data, RecordProgress, &progress));
   EXPECT_EQ(uint32_t{RUVEDOD_CANCELLED}, h->lastError);
   NfcDskTest::Close(h);
}

/* The stream buffer is reused window after window: zero runs after data write zeros, never the
 * data an earlier window left in the buffer. */
TEST_F(NfcFileDskStreamTest, ZeroRunsNeverSendStaleBufferedData)
{
   // The runs are laid out against windows of 512 sectors: all zero, data then zeros, all zero,
   // and data then zeros in a last window that stays partly filled.
   std::vector<uint8_t> chunk = Hdr(false);
   const auto zeros = [&chunk](int n) {
      for (int i = 0; i < n; i++) {
         PutRun(chunk, 64);
      }
   };
   zeros(8);                                /* sectors 0-511 */
   PutRun(chunk, 0x8000 | 300, 300 * 512); /* 512-811 */
   PutRun(chunk, 20);                       /* 812-831, then 832-1023 */
   zeros(3);
   zeros(8); /* 1024-1535 */
   PutRun(chunk, 0x8000 | 100, 100 * 512, 0x33); /* 1536-1635 */
   zeros(2);                                      /* 1636-1763 */
   NfcFileDskHandle *h = mDisk.Open(2048, 0);
   // The disk starts with a value that no run carries, so a zero run that was skipped rather than
   // written is found too.
   std::fill(mDisk.sectors.begin(), mDisk.sectors.end(), 0xEE);
   EXPECT_EQ(static_cast<int64_t>(chunk.size()), WriteChunk(h, chunk));
   // Sectors 1536 to 1763 do not fill a window and reach the disk only here.
   ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
   for (uint64_t s = 0; s < 1764; s++) {
      const uint8_t want = s >= 512 && s < 812 ? 0x5A : s >= 1536 && s < 1636 ? 0x33 : 0;
      // The first and the last byte are checked, so a sector that was only partly replaced fails
      // as well.
      ASSERT_EQ(want, mDisk.sectors[s * 512]) << "sector " << s;
      ASSERT_EQ(want, mDisk.sectors[s * 512 + 511]) << "sector " << s;
   }
}

TEST_F(NfcFileDskStreamTest, CloseWritesWhatTheLastWriteLeftBuffered)
{
   /* A 300-sector source into a larger destination: the stream ends short of a buffer. */
   NfcFileDskHandle *src = Source(300);
   for (uint64_t i = 0; i < mDisk.sectors.size(); i++) {
      mDisk.sectors[i] = Pattern(i / 512, i % 512);
   }
   // Kept as a copy because opening the destination reuses mDisk and its sectors.
   const std::vector<uint8_t> sourceSectors = mDisk.sectors;
   const std::vector<uint8_t> chunk = ReadChunk(src);
   NfcDskTest::Close(src);

   for (const bool fail : {false, true}) {
      NfcFileDskHandle *h = mDisk.Open(1000, 0);
      mDisk.writes.clear();
      // Sector 100 lies inside the buffered range, so the failure can only surface at Close, after
      // the Write has already reported success.
      mDisk.writeFailsAt = fail ? 100 : UINT64_MAX;
      EXPECT_EQ(static_cast<int64_t>(chunk.size()), WriteChunk(h, chunk));
      EXPECT_TRUE(mDisk.writes.empty());
      uint64_t detail = 0;
      const NfcErrorCode code = NfcFileDskOps.Close(h, &detail);
      // The 300 buffered sectors go out in one write from sector 0. The fake disk lists the
      // attempt even when it fails.
      ASSERT_EQ(1u, mDisk.writes.size());
      EXPECT_EQ(std::make_pair(uint64_t{0}, uint64_t{300}), mDisk.writes[0]);
      if (fail) {
         EXPECT_NE(NFC_SUCCESS, code);
         EXPECT_NE(0u, detail);
      } else {
         EXPECT_EQ(NFC_SUCCESS, code);
         // Only the 300 sent sectors are compared; the rest of the larger destination is not part
         // of the stream.
         EXPECT_TRUE(std::equal(sourceSectors.begin(), sourceSectors.end(),
                                mDisk.sectors.begin()));
      }
   }
   mDisk.writeFailsAt = UINT64_MAX;
}

} // namespace
