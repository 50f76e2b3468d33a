/*
 * Compressed grains: the algorithm table and its sizes, records built and written into a file
 * and read back whole or in part, damaged records, and zlib's failures.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "aiomgr/aioMgrError.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoKeyedData.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/formats/sparse/compression.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

constexpr uint64_t kGrainSectors = 128;
constexpr uint64_t kGrainBytes = kGrainSectors * 512;

struct Result {
   int calls = 0;
   uint64_t bytes = 0;
   RuveDodError error = RUVEDOD_ASYNC;
};

void Record(void *data, uint64_t bytes, RuveDodError error)
{
   Result *r = static_cast<Result *>(data);
   r->calls++;
   r->bytes = bytes;
   r->error = error;
}

/* A grain that compresses to about half: random bytes over a small alphabet. */
std::vector<uint8_t> Grain(uint32_t seed, uint64_t bytes = kGrainBytes)
{
   std::mt19937 gen(seed);
   std::vector<uint8_t> g(bytes);
   for (auto &b : g) b = static_cast<uint8_t>('a' + gen() % 16);
   return g;
}

class CompressionTest : public ObjLibFixture {
protected:
   void SetUp() override
   {
      ObjLibFixture::SetUp();
      mSaved = RuveDodLibSettings;
      mPath = mDir.File("c.tvdk");
      OpenNewFile(mPath, &mHandle);
   }
   void TearDown() override
   {
      Platform_SyscallRestoreAll();
      ObjLib_Close(&mHandle);
      RuveDodLibSettings = mSaved;
      ObjLibFixture::TearDown();
   }
   /* Builds and writes the grain's record at sector; returns its sectors. */
   uint64_t Put(const std::vector<uint8_t> &grain, uint64_t sector, uint64_t lba, bool markers)
   {
      struct iovec iov = {const_cast<uint8_t *>(grain.data()), grain.size()};
      uint64_t sectors = 0;
      CompressionRecord *record = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                Compression_BuildRecord(Deflate(), nullptr, lba, &iov, 1, grain.size() / 512,
                                        markers, &sectors, &record));
      Result r;
      Compression_WriteRecord(record, mHandle, sector, Record, &r);
      EXPECT_EQ(1, r.calls);
      EXPECT_EQ(RUVEDOD_SUCCESS, r.error);
      EXPECT_EQ(grain.size(), r.bytes);
      return sectors;
   }
   Result Get(std::vector<struct iovec> out, uint64_t sector, uint64_t endSector, uint64_t skip,
              uint64_t wanted, uint64_t lba, bool markers, uint64_t *recordSectors = nullptr)
   {
      Result r;
      Compression_ReadGrain(Deflate(), nullptr, mHandle, out.data(),
                            static_cast<uint32_t>(out.size()), sector, kGrainSectors, endSector,
                            recordSectors, skip, wanted, Record, &r, lba, markers);
      EXPECT_EQ(1, r.calls);
      return r;
   }
   std::vector<uint8_t> FileBytes()
   {
      std::ifstream in(mPath, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
   }
   static const CompressionAlgorithm *Deflate() { return Compression_GetAlgorithm(1); }

   GzaTest::ScratchDir mDir{"gza-compression"};
   std::string mPath;
   uint32_t mHandle = 0;
   RuveDodSettings mSaved{};
};

TEST_F(CompressionTest, AlgorithmTableAndRecordSizes)
{
   EXPECT_EQ(nullptr, Compression_GetAlgorithm(COMPRESSION_NONE));
   EXPECT_EQ(nullptr, Compression_GetAlgorithm(2));
   ASSERT_NE(nullptr, Deflate());
   EXPECT_EQ(141u, Deflate()->bound(65536));
   EXPECT_EQ(13u, Deflate()->bound(511));
   EXPECT_EQ(129u, Compression_MaxRecordSectors(Deflate(), nullptr, 128));
   EXPECT_EQ(2u, Compression_MaxRecordSectors(Deflate(), nullptr, 1));
}

/* The record lies in the file as the format says, and plain zlib reads its stream back. */
TEST_F(CompressionTest, RecordLayoutWithAndWithoutMarkers)
{
   for (bool markers : {true, false}) {
      SCOPED_TRACE(markers);
      std::filesystem::resize_file(mPath, 0);
      const std::vector<uint8_t> grain = Grain(7);
      const uint64_t sectors = Put(grain, 3, 0x123456789ull, markers);
      const std::vector<uint8_t> file = FileBytes();
      ASSERT_EQ((3 + sectors) * 512, file.size());
      const uint8_t *rec = file.data() + 3 * 512;
      uint64_t lba = 0;
      uint32_t size = 0;
      if (markers) {
         std::memcpy(&lba, rec, 8);
         EXPECT_EQ(0x123456789ull, lba);
      }
      const size_t header = markers ? 12 : 4;
      std::memcpy(&size, rec + header - 4, 4);
      EXPECT_EQ(sectors, (header + size + 511) / 512);
      for (size_t i = header + size; i < sectors * 512; i++) ASSERT_EQ(0, rec[i]) << i;
      std::vector<uint8_t> plain(kGrainBytes);
      uLongf plainLength = plain.size();
      ASSERT_EQ(Z_OK, uncompress(plain.data(), &plainLength, rec + header, size));
      EXPECT_EQ(grain, plain);
   }
}

TEST_F(CompressionTest, ZeroGrainTakesOneSectorEitherWay)
{
   const std::vector<uint8_t> zeros(kGrainBytes);
   EXPECT_EQ(1u, Put(zeros, 0, 0, true));
   EXPECT_EQ(1u, Put(zeros, 1, 0, false));
}

/* A grain written from several elements reads back into several others, whole or in part. */
TEST_F(CompressionTest, ReadsWholeGrainsAndPartsIntoVectors)
{
   const std::vector<uint8_t> grain = Grain(11);
   std::vector<uint8_t> a(grain.begin(), grain.begin() + 1000);
   std::vector<uint8_t> b(grain.begin() + 1000, grain.end());
   struct iovec in[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
   uint64_t sectors = 0;
   CompressionRecord *record = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Compression_BuildRecord(Deflate(), nullptr, 640, in, 2,
                                                      kGrainSectors, true, &sectors, &record));
   Result w;
   Compression_WriteRecord(record, mHandle, 0, Record, &w);
   ASSERT_EQ(RUVEDOD_SUCCESS, w.error);

   struct Case {
      uint64_t skip, wanted;
      std::vector<size_t> pieces;
   };
   const Case cases[] = {
      {0, kGrainBytes, {kGrainBytes}},
      {0, kGrainBytes, {3, 509, kGrainBytes - 512}},
      {1000, 4096, {4096}},                   /* skip 512 then 488 */
      {kGrainBytes - 512, 512, {100, 412}},   /* the tail: the stream ends with the vector */
      {512, 0, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.skip << "+" << c.wanted);
      std::vector<uint8_t> out(c.wanted, 0xEE);
      std::vector<struct iovec> iov;
      size_t at = 0;
      for (size_t n : c.pieces) {
         iov.push_back({out.data() + at, n});
         at += n;
      }
      uint64_t recordSectors = 0;
      Result r = Get(iov, 0, sectors, c.skip, c.wanted, 640, true, &recordSectors);
      ASSERT_EQ(RUVEDOD_SUCCESS, r.error);
      EXPECT_EQ(c.wanted, r.bytes);
      EXPECT_EQ(sectors, recordSectors);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), grain.begin() + c.skip));
   }
}

TEST_F(CompressionTest, DamagedOrMisplacedRecordsFail)
{
   const std::vector<uint8_t> grain = Grain(3);
   const uint64_t sectors = Put(grain, 0, 64, true);
   std::vector<uint8_t> out(kGrainBytes);
   const std::vector<struct iovec> iov = {{out.data(), out.size()}};
   const RuveDodError corrupt = RuveDod_MakeErrorFromObjLib(
      ObjLib_ErrorFromAIOMgr(AIOMgr_MakeError(AIOMGR_ERROR_CORRUPT, 0)));

   /* Another grain's disk sector, and a record that starts at the end. */
   EXPECT_EQ(corrupt, Get(iov, 0, sectors, 0, kGrainBytes, 65, true).error);
   Platform_SyscallLogStart();
   Result eof = Get(iov, sectors, sectors, 0, kGrainBytes, 64, true);
   Platform_SyscallLogStop();
   EXPECT_EQ(RuveDod_MakeErrorFromObjLib(OBJLIB_READEOF), eof.error);
   EXPECT_EQ(0u, eof.bytes);
   for (const std::string &call : Platform_SyscallLog()) EXPECT_EQ(0u, call.rfind("pread", 0));

   /* A size beyond the bytes that can be read: the end sector cuts the record. */
   if (sectors > 1) {
      EXPECT_EQ(corrupt, Get(iov, 0, sectors - 1, 0, kGrainBytes, 64, true).error);
   }
   /* A stream that was not written by deflate. */
   std::vector<uint8_t> file = FileBytes();
   file[12 + 20] ^= 0xFF;
   std::ofstream(mPath, std::ios::binary).write(reinterpret_cast<char *>(file.data()),
                                                static_cast<long>(file.size()));
   GzaTest::StartLogRecording();
   EXPECT_EQ(COMPRESSION_ERROR_ZLIB, Get(iov, 0, sectors, 0, kGrainBytes, 64, true).error);
   GzaTest::StopLogRecording();
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("Inflate failed (").size());
}

/* The stream may end only where the caller's part ends the grain. */
TEST_F(CompressionTest, InflateRefusesAnEarlyStreamEnd)
{
   const std::vector<uint8_t> grain = Grain(5, 4096);
   std::vector<uint8_t> packed(compressBound(grain.size()));
   uLongf packedLength = packed.size();
   ASSERT_EQ(Z_OK, compress(packed.data(), &packedLength, grain.data(), grain.size()));
   std::vector<uint8_t> out(4096);
   struct iovec iov = {out.data(), out.size()};
   EXPECT_EQ(RUVEDOD_SUCCESS, Deflate()->decompress(packed.data(), packedLength, 0, &iov, 1, 0));
   EXPECT_EQ(grain, out);
   /* More of the grain is said to follow, or the vector is longer than the stream. */
   EXPECT_EQ(COMPRESSION_ERROR_ZLIB,
             Deflate()->decompress(packed.data(), packedLength, 0, &iov, 1, 512));
   std::vector<uint8_t> longer(8192);
   struct iovec big = {longer.data(), longer.size()};
   EXPECT_EQ(COMPRESSION_ERROR_ZLIB,
             Deflate()->decompress(packed.data(), packedLength, 0, &big, 1, 0));
   /* A stream cut short. */
   EXPECT_EQ(COMPRESSION_ERROR_ZLIB,
             Deflate()->decompress(packed.data(), packedLength / 2, 0, &iov, 1, 0));
}

/* zlib's own failure fails the build with its line and hands nothing out. */
TEST_F(CompressionTest, DeflateFailureIsAnError)
{
   RuveDodLibSettings.deflateLevel = 42;
   const std::vector<uint8_t> grain = Grain(1);
   struct iovec iov = {const_cast<uint8_t *>(grain.data()), grain.size()};
   uint64_t sectors = 7;
   CompressionRecord *record = nullptr;
   GzaTest::StartLogRecording();
   EXPECT_EQ(COMPRESSION_ERROR_ZLIB,
             Compression_BuildRecord(Deflate(), nullptr, 0, &iov, 1, kGrainSectors, true,
                                     &sectors, &record));
   GzaTest::StopLogRecording();
   EXPECT_EQ(nullptr, record);
   EXPECT_EQ(7u, sectors);
   const auto lines = GzaTest::LoggedLinesStartingWith("Deflate failed (");
   ASSERT_EQ(1u, lines.size());
   EXPECT_EQ(std::string("Deflate failed (") + zError(Z_STREAM_ERROR) + ")\n", lines[0]);
   EXPECT_EQ(0x000A0001u, COMPRESSION_ERROR_ZLIB);
}

/* A sealed record reads back only at the disk sector it was sealed for. */
TEST_F(CompressionTest, SealedRecordIsBoundToItsSector)
{
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(0, CryptoCipher_FromName("AES-256", &cipher));
   CryptoKeyedData *key = nullptr;
   ASSERT_EQ(0, CryptoKeyedData_Generate(cipher, &key));
   const std::vector<uint8_t> grain = Grain(21);
   struct iovec in = {const_cast<uint8_t *>(grain.data()), grain.size()};
   EXPECT_EQ((kGrainBytes + 12 + 141 + CryptoKeyedData_MaxRecordOverhead(key) + 511) / 512,
             Compression_MaxRecordSectors(Deflate(), key, kGrainSectors));
   for (bool markers : {true, false}) {
      SCOPED_TRACE(markers);
      uint64_t sectors = 0;
      CompressionRecord *record = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, Compression_BuildRecord(Deflate(), key, 256, &in, 1,
                                                         kGrainSectors, markers, &sectors,
                                                         &record));
      /* The data in the file are not the plain stream. */
      EXPECT_EQ(nullptr, memmem(record->buffer, record->length, grain.data(), 64));
      Result w;
      Compression_WriteRecord(record, mHandle, 0, Record, &w);
      ASSERT_EQ(RUVEDOD_SUCCESS, w.error);
      std::vector<uint8_t> out(kGrainBytes);
      struct iovec iov = {out.data(), out.size()};
      for (uint64_t lba : {256ull, 384ull}) {
         Result r;
         Compression_ReadGrain(Deflate(), key, mHandle, &iov, 1, 0, kGrainSectors, sectors,
                               nullptr, 0, kGrainBytes, Record, &r, lba, markers);
         if (lba == 256) {
            ASSERT_EQ(RUVEDOD_SUCCESS, r.error);
            EXPECT_EQ(grain, out);
         } else {
            EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(r.error));
         }
      }
   }
   CryptoKeyedData_Release(key);
}

ssize_t ShortPwrite(int fd, const void *buffer, size_t count, off_t offset)
{
   return Platform_SyscallStandard<PlatformPwriteFn>("pwrite")(fd, buffer, count / 2, offset);
}

ssize_t ShortPwritev(int fd, const struct iovec *iov, int, off_t offset)
{
   return Platform_SyscallStandard<PlatformPwriteFn>("pwrite")(fd, iov[0].iov_base,
                                                               iov[0].iov_len / 2, offset);
}

ssize_t NoSpacePwrite(int, const void *, size_t, off_t)
{
   errno = ENOSPC;
   return -1;
}

ssize_t NoSpacePwritev(int, const struct iovec *, int, off_t)
{
   errno = ENOSPC;
   return -1;
}

/* A record that did not reach the file whole reports no grain bytes. */
TEST_F(CompressionTest, WriteFailuresReportNoGrainBytes)
{
   const std::vector<uint8_t> grain = Grain(9);
   struct iovec iov = {const_cast<uint8_t *>(grain.data()), grain.size()};
   for (int fault = 0; fault < 2; fault++) {
      SCOPED_TRACE(fault);
      if (fault == 0) {
         Platform_SyscallReplace("pwrite", ShortPwrite);
         Platform_SyscallReplace("pwritev", ShortPwritev);
      } else {
         Platform_SyscallReplace("pwrite", NoSpacePwrite);
         Platform_SyscallReplace("pwritev", NoSpacePwritev);
      }
      uint64_t sectors = 0;
      CompressionRecord *record = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, Compression_BuildRecord(Deflate(), nullptr, 0, &iov, 1,
                                                         kGrainSectors, true, &sectors, &record));
      Result r;
      Compression_WriteRecord(record, mHandle, 0, Record, &r);
      EXPECT_EQ(1, r.calls);
      EXPECT_EQ(0u, r.bytes);
      if (fault == 1) {
         EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(r.error));
      }
      Platform_SyscallRestoreAll();
   }
}

} // namespace
