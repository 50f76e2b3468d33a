/*
 * I/O vectors: splitting at sector boundaries, copies, scatter and gather, zero fill and test,
 * the dump, and the stops on vectors that cannot hold their bytes.
 */
#include "misc/container/iovector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"
#include "string/str.h"

namespace {

using Pendrix::Service::ScopedLogCapture;

/* A vector over separate buffers of the given lengths, filled with a byte pattern. */
class Request {
public:
   // Fills the buffers with one running count, 1, 2, 3 and on, that does not restart at a buffer
   // boundary, so a byte copied from the wrong place shows up. The count is a uint8_t and wraps
   // from 255 to 0. numSectors is an integer division, so lengths that do not add up to whole
   // sectors round down: 24 bytes give 0 sectors.
   Request(std::vector<size_t> lengths, uint64_t startSector, uint32_t sectorSize = 512) {
      size_t total = std::accumulate(lengths.begin(), lengths.end(), size_t{0});
      v = IOV_Alloc(static_cast<uint32_t>(lengths.size()));
      v->startSector = startSector;
      v->numBytes = total;
      v->numSectors = total / sectorSize;
      v->read = 1;
      uint8_t next = 1;
      for (size_t i = 0; i < lengths.size(); i++) {
         buffers.emplace_back(lengths[i]);
         for (uint8_t &b : buffers.back()) {
            b = next++;
         }
         // The address stays good while the outer vector grows, because growth moves the inner
         // vectors and a moved vector keeps its storage.
         v->entries[i].iov_base = buffers.back().data();
         v->entries[i].iov_len = lengths[i];
      }
   }
   // Frees whatever remains in v after any splits; the front parts are separate vectors that the
   // tests free themselves. The bytes belong to the buffers member, which is destroyed after this
   // body has run.
   ~Request() { IOV_Free(v); }

   /* Entry as (buffer index, offset in it, length). */
   struct Piece {
      size_t buffer;
      size_t offset;
      size_t length;
      bool operator==(const Piece &o) const {
         return buffer == o.buffer && offset == o.offset && length == o.length;
      }
   };
   // Turns raw entry addresses back into buffer numbers and offsets, so that expectations can be
   // written as plain tables. It works for any vector that points into this request's buffers,
   // such as a split front or a copy.
   std::vector<Piece> Pieces(const IOVector *of) const {
      std::vector<Piece> pieces;
      for (uint32_t i = 0; i < of->numEntries; i++) {
         const uint8_t *base = static_cast<const uint8_t *>(of->entries[i].iov_base);
         size_t found = SIZE_MAX;
         for (size_t b = 0; b < buffers.size(); b++) {
            // The upper bound is inclusive, so an empty entry placed just past a buffer's last
            // byte still resolves to that buffer.
            if (base >= buffers[b].data() && base <= buffers[b].data() + buffers[b].size()) {
               found = b;
               break;
            }
         }
         EXPECT_NE(found, SIZE_MAX);
         pieces.push_back({found, static_cast<size_t>(base - buffers[found].data()),
                           of->entries[i].iov_len});
      }
      return pieces;
   }

   IOVector *v;
   std::vector<std::vector<uint8_t>> buffers;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Request. Failed comparisons then print readable pieces.
void PrintTo(const Request::Piece &p, std::ostream *os) {
   *os << "(buf " << p.buffer << " +" << p.offset << " len " << p.length << ")";
}

TEST(IOVectorTest, SplitFrontTable) {
   struct Case {
      std::vector<size_t> lengths;
      uint64_t sectors;
      std::vector<Request::Piece> front;
      std::vector<Request::Piece> rest;
   };
   // Each row gives the entry lengths, the sectors to split off, and the pieces expected in front
   // and left behind. For {100, 700, 224} and one sector, the first entry supplies 100 bytes and
   // the second the other 412, so 700 - 412 = 288 bytes remain at offset 412, followed by the
   // untouched 224.
   const Case cases[] = {
      /* The straddling entry is shared: its head goes to the front, its tail stays. */
      {{1024, 1024}, 3, {{0, 0, 1024}, {1, 0, 512}}, {{1, 512, 512}}},
      /* An exact entry boundary leaves no remainder entry. */
      {{1024, 1024}, 2, {{0, 0, 1024}}, {{1, 0, 1024}}},
      /* All sectors: the rest is empty. */
      {{1024, 1024}, 4, {{0, 0, 1024}, {1, 0, 1024}}, {}},
      {{512, 512, 1024}, 3, {{0, 0, 512}, {1, 0, 512}, {2, 0, 512}}, {{2, 512, 512}}},
      {{2048}, 1, {{0, 0, 512}}, {{0, 512, 1536}}},
      /* Entries that are not sector multiples. */
      {{100, 700, 224}, 1, {{0, 0, 100}, {1, 0, 412}}, {{1, 412, 288}, {2, 0, 224}}},
      {{1024}, 0, {}, {{0, 0, 1024}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "split " << c.sectors << " of " << c.lengths.size()
                                        << " entries");
      Request r(c.lengths, 100);
      // Saved before the split, which shortens r.v in place.
      uint64_t sectors = r.v->numSectors;
      uint64_t bytes = r.v->numBytes;
      IOVector *front = IOV_SplitFront(r.v, c.sectors, 512);
      // Pieces resolves addresses into the request's own buffers, so these two checks also show
      // that a split shares the memory and copies nothing.
      EXPECT_EQ(r.Pieces(front), c.front);
      EXPECT_EQ(r.Pieces(r.v), c.rest);
      EXPECT_EQ(front->startSector, 100u);
      EXPECT_EQ(front->numSectors, c.sectors);
      EXPECT_EQ(front->numBytes, c.sectors * 512);
      EXPECT_EQ(front->read, 1);
      EXPECT_EQ(r.v->startSector, 100 + c.sectors);
      EXPECT_EQ(r.v->numSectors, sectors - c.sectors);
      EXPECT_EQ(r.v->numBytes, bytes - c.sectors * 512);
      IOV_Free(front);
   }
}

TEST(IOVectorTest, SplittingSectorBySectorKeepsEveryByteInOrder) {
   // The lengths add up to 2560 bytes, five sectors, with boundaries inside entries. The second
   // sector alone spans four of them: 188 bytes left of the 700, then 300, 1 and 23.
   Request r({700, 300, 1, 1023, 536}, 0);
   std::vector<uint8_t> expected;
   for (const auto &b : r.buffers) {
      expected.insert(expected.end(), b.begin(), b.end());
   }
   std::vector<uint8_t> seen;
   uint64_t sector = 0;
   // Each pass takes one sector off r.v, so the loop ends once the remainder is empty.
   while (r.v->numSectors > 0) {
      IOVector *front = IOV_SplitFront(r.v, 1, 512);
      EXPECT_EQ(front->startSector, sector++);
      std::vector<uint8_t> piece(512);
      IOV_GatherToBuffer(front->entries, front->numEntries, piece.data(), piece.size());
      seen.insert(seen.end(), piece.begin(), piece.end());
      IOV_Free(front);
   }
   EXPECT_EQ(seen, expected);
   EXPECT_EQ(r.v->numBytes, 0u);
   EXPECT_EQ(r.v->numEntries, 0u);
}

TEST(IOVectorTest, SplitOfARequestWithoutBuffers) {
   IOVector *v = IOV_Alloc(1);
   v->startSector = 8;
   v->numSectors = 16;
   v->numBytes = 16 * 512;
   // The marker address with length 0 stands for a request that has counts but no memory. There
   // are no entry bytes to divide, so both halves must keep the marker entry and only the sector
   // and byte counts are split.
   v->entries[0].iov_base = IOV_NO_BUFFER_ADDRESS;
   v->entries[0].iov_len = 0;
   IOVector *front = IOV_SplitFront(v, 4, 512);
   ASSERT_EQ(front->numEntries, 1u);
   EXPECT_EQ(front->entries[0].iov_base, IOV_NO_BUFFER_ADDRESS);
   EXPECT_EQ(front->entries[0].iov_len, 0u);
   EXPECT_EQ(front->startSector, 8u);
   EXPECT_EQ(front->numSectors, 4u);
   EXPECT_EQ(front->numBytes, 4u * 512);
   EXPECT_EQ(v->startSector, 12u);
   EXPECT_EQ(v->numSectors, 12u);
   EXPECT_EQ(v->numBytes, 12u * 512);
   EXPECT_EQ(v->entries[0].iov_base, IOV_NO_BUFFER_ADDRESS);
   IOV_Free(front);
   IOV_Free(v);
}

TEST(IOVectorTest, SingleCloneAndCopies) {
   std::vector<uint8_t> buffer(4 * 512);
   struct iovec entry;
   IOVector single;
   // The vector uses the caller's entry as its entry array and sets its length to 4 * 512 = 2048.
   // Both structures live on the stack, so nothing here is passed to IOV_Free.
   IOV_InitSingle(&single, &entry, 40, 4, 512, buffer.data(), 0);
   EXPECT_EQ(single.numBytes, 2048u);
   EXPECT_EQ(single.numEntries, 1u);
   EXPECT_EQ(single.entries, &entry);
   EXPECT_EQ(entry.iov_base, buffer.data());
   EXPECT_EQ(entry.iov_len, 2048u);

   /* A clone owns inline copies, never the caller's entry. */
   IOVector *clone = IOV_Clone(&single);
   EXPECT_EQ(clone->entries, clone->inlineEntries);
   EXPECT_EQ(clone->allocEntries, nullptr);
   EXPECT_EQ(clone->startSector, 40u);
   EXPECT_EQ(clone->numSectors, 4u);
   EXPECT_EQ(clone->read, 0);
   EXPECT_EQ(clone->entries[0].iov_base, buffer.data());
   IOV_Free(clone);

   Request r({512, 512, 512}, 7);
   struct iovec storage[3];
   IOVector copy;
   // Three entries fit the three slots offered, so the copy uses the caller's storage and has
   // nothing to release.
   EXPECT_EQ(IOV_CopyWithStorage(r.v, 3, storage, &copy), &copy);
   EXPECT_EQ(copy.entries, storage);
   EXPECT_EQ(copy.allocEntries, nullptr);
   EXPECT_EQ(r.Pieces(&copy), r.Pieces(r.v));
   EXPECT_EQ(copy.startSector, 7u);

   // With room for only two of the three entries, the copy allocates its own array and records it
   // in allocEntries. The caller must release that array, but not the IOVector, which is on the
   // stack.
   IOV_CopyWithStorage(r.v, 2, storage, &copy);
   EXPECT_NE(copy.entries, storage);
   EXPECT_EQ(copy.allocEntries, copy.entries);
   EXPECT_EQ(r.Pieces(&copy), r.Pieces(r.v));
   Mem_Free(copy.allocEntries);
}

TEST(IOVectorTest, ScatterAndGatherStopAtTheShorterSide) {
   struct Case {
      size_t flat;
      std::vector<size_t> lengths;
   };
   // The flat side is in turn equal to, shorter than, within the first entry of, and longer than
   // the entries. The last two rows cover an empty leading entry and an empty flat buffer.
   const Case cases[] = {
      {10, {3, 4, 3}}, {7, {3, 4, 3}}, {2, {3, 4, 3}}, {12, {3, 4, 3}}, {5, {0, 5}}, {0, {4}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "flat " << c.flat);
      Request r(c.lengths, 0);
      size_t covered = r.v->numBytes;
      size_t n = std::min(c.flat, covered);

      std::vector<uint8_t> flat(c.flat + 1, 0xEE);
      IOV_GatherToBuffer(r.v->entries, r.v->numEntries, flat.data(), c.flat);
      std::vector<uint8_t> all;
      for (const auto &b : r.buffers) {
         all.insert(all.end(), b.begin(), b.end());
      }
      EXPECT_TRUE(std::equal(flat.begin(), flat.begin() + n, all.begin()));
      EXPECT_EQ(flat[c.flat], 0xEE); /* nothing past the length */

      /* One spare byte so that even an empty source has an address. */
      std::vector<uint8_t> source(c.flat + 1);
      // Values from 0x80 up cannot be confused with the request's pattern, which reaches at most
      // 10 here, so a byte that was not overwritten is noticed.
      std::iota(source.begin(), source.end(), uint8_t{0x80});
      IOV_ScatterFromBuffer(source.data(), c.flat, r.v->entries, r.v->numEntries);
      std::vector<uint8_t> after;
      for (const auto &b : r.buffers) {
         after.insert(after.end(), b.begin(), b.end());
      }
      EXPECT_TRUE(std::equal(source.begin(), source.begin() + n, after.begin()));
      // Entry bytes beyond the copied count must keep their old values.
      EXPECT_TRUE(std::equal(after.begin() + n, after.end(), all.begin() + n));
   }
}

TEST(IOVectorTest, ZeroFillAndZeroTest) {
   Request r({5, 16, 3}, 0);
   EXPECT_FALSE(IOV_IsAllZero(r.v));
   r.v->numBytes = 20; /* less than the entries hold */
   IOV_ZeroFill(r.v);
   // Twenty bytes cover the first buffer's 5 and 15 of the second, so index 14 is the last one
   // cleared and index 15 keeps its pattern value 21.
   EXPECT_EQ(r.buffers[0], std::vector<uint8_t>(5, 0));
   EXPECT_EQ(r.buffers[1][14], 0);
   EXPECT_NE(r.buffers[1][15], 0);
   // The first 20 bytes are zero and numBytes is still 20, yet the answer is false: the test goes
   // by the entry lengths, not by numBytes.
   EXPECT_FALSE(IOV_IsAllZero(r.v));
   r.v->numBytes = 24;
   IOV_ZeroFill(r.v);
   EXPECT_TRUE(IOV_IsAllZero(r.v));

   /* Unaligned heads and tails around word-sized stretches: one non-zero byte anywhere. */
   std::vector<uint8_t> big(64 + 3);
   for (size_t offset : {size_t{0}, size_t{1}, size_t{5}}) {
      // Starts at offset because earlier bytes lie outside the entry.
      for (size_t at = offset; at < big.size(); at++) {
         std::fill(big.begin(), big.end(), 0);
         big[at] = 0x10;
         struct iovec entry;
         IOVector v;
         IOV_InitSingle(&v, &entry, 0, 1, 512, big.data() + offset, 1);
         // IOV_InitSingle has set the length to a full 512-byte sector, far more than the 67-byte
         // buffer holds. It must be cut to the real extent before the zero test reads the entry.
         entry.iov_len = big.size() - offset;
         ASSERT_FALSE(IOV_IsAllZero(&v)) << offset << " " << at;
         big[at] = 0;
         ASSERT_TRUE(IOV_IsAllZero(&v)) << offset << " " << at;
      }
   }
}

TEST(IOVectorTest, DumpLines) {
   {
      // The inner scope ends this capture before the next one starts, keeping the two sets of
      // lines apart.
      ScopedLogCapture capture;
      IOV_Dump(nullptr);
      EXPECT_EQ(capture->GetLines(), std::vector<std::string>{"###### iov is NULL!! ######"});
   }
   Request r({512, 1024}, 9);
   r.v->read = 0;
   ScopedLogCapture capture;
   IOV_Dump(r.v);
   std::vector<std::string> expected = {"###### dumping content of iov ######", "WRITE",
                                        "startSector = 9", "numSectors = 3",
                                        "numBytes = 1536", "numEntries = 2"};
   for (uint32_t i = 0; i < 2; i++) {
      // Built with the library's own formatter, which takes the %I64u form, because the buffer
      // address differs from run to run.
      char *line = Str_AllocPrintf(nullptr, "  entries[%d] = %p / %I64u", i,
                                   r.v->entries[i].iov_base,
                                   static_cast<uint64_t>(r.v->entries[i].iov_len));
      expected.push_back(line);
      Mem_Free(line);
   }
   EXPECT_EQ(capture->GetLines(), expected);
}

class IOVectorDeathTest : public ::testing::Test {
protected:
   // The threadsafe style runs the test binary afresh for each death check instead of continuing
   // in a forked copy of the process.
   static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IOVectorDeathTest, StopsOnVectorsThatCannotHoldTheirBytes) {
   Request r({512, 256}, 0);
   // The entries have room for 768 bytes, so it is the null source with a non-zero length that
   // stops this call.
   EXPECT_DEATH(IOV_ScatterFromBuffer(nullptr, 10, r.v->entries, r.v->numEntries),
                "VERIFY lib/misc/container/iovector:[0-9]+ bugNr=29009\n");
   // 1024 bytes are claimed but the entries hold 512 + 256 = 768. A numBytes below the entries'
   // total is accepted; one above it stops the process.
   r.v->numBytes = 1024;
   EXPECT_DEATH(IOV_ZeroFill(r.v), "VERIFY lib/misc/container/iovector:[0-9]+\n");
}

} // namespace
