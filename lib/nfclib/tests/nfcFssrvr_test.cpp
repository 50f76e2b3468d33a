/*
 * File-server client operations against the test NFC server: open and close, the disk
 * database, data transfer with each compression, the allocated-chunk map, and replies that
 * must be refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "misc/container/bitvector.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "support/nfcClientHelper.h"
#include "support/nfcFakePeer.h"
#include "tools/testsupport/nfc_server_sim.h"

namespace {

using NfcTest::FakePeer;
using GzaTest::NfcServerOptions;
using GzaTest::NfcServerSim;

// 128 sectors of 512 bytes, or 16 chunks of 4 KiB in the chunk map tests.
constexpr uint32_t kDiskSize = 64 * 1024;

// Gives each test its own server with one zero-filled disk and a direct session to it. The session
// is closed in TearDown, before the members are destroyed, so the server is still running at that
// moment.
class OpenDisk : public ::testing::Test {
protected:
   // The script is JSON that bends the server's replies; "{}" changes nothing. It has to be known
   // before the server is built, which is why the tests start the server themselves and not in
   // SetUp.
   void Start(const std::string &script = "{}")
   {
      NfcServerOptions options;
      options.scriptJson = script;
      mServer = std::make_unique<NfcServerSim>(options);
      mServer->WriteFile("d.img", std::string(kDiskSize, '\0'));
      auto client = NfcTest::ConnectDirect(mServer->Port());
      ASSERT_EQ(client.result, NFC_SUCCESS);
      mSession = client.session;
   }
   void StartOpen(const std::string &script = "{}")
   {
      Start(script);
      NfcDiskGeometry geometry{};
      uint32_t subError = 0;
      ASSERT_EQ(NfcFssrvr_OpenDisk(mSession, "d.img", 5, &geometry, &subError), NFC_SUCCESS);
      // The capacity is in sectors, not bytes: 65536 / 512 = 128.
      EXPECT_EQ(geometry.capacity, kDiskSize / 512u);
      EXPECT_EQ(mSession->openFileType, NFC_FILE_TYPE_DISK);
   }
   void TearDown() override
   {
      // When the connection failed there is no session to close.
      if (mSession != nullptr) {
         Nfc_CloseSession(mSession);
      }
   }
   /* The server's log lines for messages of this type. */
   std::vector<std::string> Logged(const std::string &type) const
   {
      // Lines keep the order in which the server logged them, so index 0 is the first request of
      // that type. They stay raw JSON, for JsonLineValue to pick fields from.
      std::vector<std::string> lines;
      for (const auto &e : mServer->Events()) {
         if (e.type == type) {
            lines.push_back(e.line);
         }
      }
      return lines;
   }

   std::unique_ptr<NfcServerSim> mServer;
   NfcSession *mSession = nullptr;
};

TEST_F(OpenDisk, DatabaseSetGetEnumRemoveAndClose)
{
   StartOpen();
   // Not 0 at the start, so the check below proves that success writes a 0 as well.
   uint32_t subError = 9;
   ASSERT_EQ(NfcFssrvr_DDBSet(mSession, "ddb.uuid", "60 00 c2", &subError), NFC_SUCCESS);
   EXPECT_EQ(subError, 0u);
   ASSERT_EQ(NfcFssrvr_DDBSet(mSession, "ddb.adapterType", "lsilogic", &subError), NFC_SUCCESS);

   char *value = nullptr;
   ASSERT_EQ(NfcFssrvr_DDBGet(mSession, "ddb.uuid", &value, &subError), NFC_SUCCESS);
   ASSERT_NE(value, nullptr);
   EXPECT_STREQ(value, "60 00 c2");
   // The value is a copy owned by the caller and released with free.
   free(value);
   // A missing key is no error. The call succeeds and sets value to null, so callers have to test
   // the pointer and not just the result.
   ASSERT_EQ(NfcFssrvr_DDBGet(mSession, "ddb.missing", &value, &subError), NFC_SUCCESS);
   EXPECT_EQ(value, nullptr);

   NfcDDBKeyList keys{};
   ASSERT_EQ(NfcFssrvr_DDBEnum(mSession, &keys), NFC_SUCCESS);
   ASSERT_EQ(keys.count, 2u);
   // ddb.uuid was set first but comes second: the keys arrive in name order, not in the order of
   // setting.
   EXPECT_STREQ(keys.keys[0], "ddb.adapterType");
   EXPECT_STREQ(keys.keys[1], "ddb.uuid");
   // The list has to be freed before the structure is used again, because the next enumeration
   // stores a new list over the old pointers.
   NfcFssrvr_FreeDDBKeys(&keys);

   ASSERT_EQ(NfcFssrvr_DDBRemove(mSession, "ddb.uuid", &subError), NFC_SUCCESS);
   ASSERT_EQ(NfcFssrvr_DDBEnum(mSession, &keys), NFC_SUCCESS);
   ASSERT_EQ(keys.count, 1u);
   NfcFssrvr_FreeDDBKeys(&keys);
   EXPECT_EQ(GzaTest::JsonLineValue(Logged("NFC_FSSRVR_DDBREMOVE").at(0), "data"),
             "6464622e7575696400"); /* "ddb.uuid" and its NUL */
   EXPECT_EQ(NfcFssrvr_Close(mSession, &subError), NFC_SUCCESS);
}

// The reply to an enumeration is one block of keys, each closed by a NUL. 61 00 62 63 00 splits
// into "a" and "bc"; in 61 00 00 the second NUL closes an empty key, which counts. An empty block
// is an empty list. 61 62 has no closing NUL and is refused as a whole, without returning "ab".
struct EnumCase {
   const char *blockHex;
   NfcErrorCode result;
   std::vector<std::string> keys;
};

class DatabaseEnum : public OpenDisk, public ::testing::WithParamInterface<EnumCase> {};

TEST_P(DatabaseEnum, SplitsTheKeyBlockOrRefusesIt)
{
   StartOpen(std::string(R"({"ddb_enum_raw": ")") + GetParam().blockHex + "\"}");
   // Taken after the open, so what the session itself holds is part of the base. The same figure
   // at the end shows that both the received block and the list were given back, after a refusal
   // too.
   uint64_t inUse = NfcMemGetInUse();
   NfcDDBKeyList keys{};
   EXPECT_EQ(NfcFssrvr_DDBEnum(mSession, &keys), GetParam().result);
   std::vector<std::string> got;
   for (uint32_t i = 0; i < keys.count; i++) {
      got.push_back(keys.keys[i]);
   }
   EXPECT_EQ(got, GetParam().keys);
   // Also called after a refusal: the list is then empty, and freeing it is allowed.
   NfcFssrvr_FreeDDBKeys(&keys);
   EXPECT_EQ(NfcMemGetInUse(), inUse);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DatabaseEnum,
                         ::testing::Values(EnumCase{"6100626300", NFC_SUCCESS, {"a", "bc"}},
                                           EnumCase{"610000", NFC_SUCCESS, {"a", ""}},
                                           EnumCase{"", NFC_SUCCESS, {}},
                                           EnumCase{"6162", NFC_SESSION_ERROR, {}}));

TEST_F(OpenDisk, OversizedDatabaseReplyIsRefusedBeforeAnyAllocation)
{
   // One byte more than 1 MiB. The announced size alone decides: the call fails, value stays null
   // and the memory in use is as before.
   StartOpen(R"({"ddb_get_announce": 1048577})");
   uint64_t inUse = NfcMemGetInUse();
   char *value = nullptr;
   uint32_t subError = 0;
   EXPECT_EQ(NfcFssrvr_DDBGet(mSession, "k", &value, &subError), NFC_SESSION_ERROR);
   EXPECT_EQ(value, nullptr);
   EXPECT_EQ(NfcMemGetInUse(), inUse);
}

TEST_F(OpenDisk, ServerErrorOnOpenGivesItsCodeAndLeavesTheGeometry)
{
   Start(R"({"errors": {"NFC_FSSRVR_OPEN": {"class": 0, "code": 40, "text": "no disk"}}})");
   // Five different marker values. After a failed open the first and last fields still hold
   // theirs, so a caller's geometry is not half overwritten.
   NfcDiskGeometry geometry{1, 2, 3, 4, 5};
   uint32_t subError = 0;
   EXPECT_EQ(NfcFssrvr_OpenDisk(mSession, "d.img", 5, &geometry, &subError), NFC_RUVEDOD_ERROR);
   // The code the server sent is handed through unchanged, while its class decides which NFC error
   // is returned.
   EXPECT_EQ(subError, 40u);
   EXPECT_EQ(geometry.capacity, 1u);
   EXPECT_EQ(geometry.sectors, 5u);
   EXPECT_EQ(NfcFssrvrClientOpen(mSession, "d.img", 1, 0, 0, 0, &geometry, &subError),
             NFC_INVALID_ARGUMENT);
}

// For 16384 bytes: 4096 random bytes, 4096 zeros, 1000 bytes of repeated text, then zeros to the
// end. This gives a compressor parts it can shrink and a part it cannot. The seed is fixed, so
// each run has the same data. The length must be at least 2000, or the text would run past the
// end.
std::vector<uint8_t>
MixedData(size_t length)
{
   std::vector<uint8_t> data(length, 0);
   std::mt19937 random(7);
   for (size_t i = 0; i < length / 4; i++) {
      data[i] = static_cast<uint8_t>(random());
   }
   for (size_t i = length / 2; i < length / 2 + 1000; i++) {
      data[i] = static_cast<uint8_t>("disk data "[i % 10]);
   }
   return data;
}

class Transfer : public OpenDisk, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Transfer, WritesAndReadsBackWithTheCompression)
{
   StartOpen();
   const uint32_t type = GetParam();
   const uint32_t length = 16384;
   std::vector<uint8_t> data = MixedData(length);
   uint32_t subError = 0;
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_WRITE, 0, type, 4096, length, data.data(), nullptr,
                            &subError),
             NFC_SUCCESS);
   // The file holds the plain data at its offset whichever compression was used, so the server has
   // unpacked it.
   EXPECT_EQ(mServer->ReadFile("d.img").substr(4096, length),
             std::string(data.begin(), data.end()));

   std::string write = Logged("NFC_FSSRVR_IO_EX").at(0);
   EXPECT_EQ(GzaTest::JsonLineValue(write, "uncompressed"), std::to_string(length));
   EXPECT_EQ(GzaTest::JsonLineValue(write, "compression"), std::to_string(type));
   // A quarter of the data is random and hardly shrinks; the saving comes from the zeros and the
   // text. Without compression there is nothing to save, so that case is left out.
   if (type != NFC_COMPRESSION_NONE) {
      EXPECT_LT(std::stoul(GzaTest::JsonLineValue(write, "wire")), length);
   }

   uint64_t inUse = NfcMemGetInUse();
   // Filled with a value other than 0. Much of the data is zeros, and in a zeroed buffer bytes
   // that the read did not fill would go unnoticed.
   std::vector<uint8_t> back(length, 0xee);
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_READ, 0, type, 4096, length, back.data(), nullptr,
                            &subError),
             NFC_SUCCESS);
   EXPECT_EQ(back, data);
   EXPECT_EQ(NfcMemGetInUse(), inUse);
}

INSTANTIATE_TEST_SUITE_P(Compressions, Transfer,
                         ::testing::Values(NFC_COMPRESSION_NONE, NFC_COMPRESSION_ZLIB,
                                           NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ));

TEST_F(OpenDisk, IncompressibleWriteGoesPlainAndZerosGoAsEightBytes)
{
   StartOpen();
   std::vector<uint8_t> random(4096);
   // Random bytes do not get shorter under zlib. The fixed seed keeps that true in each run.
   std::mt19937 gen(3);
   for (auto &b : random) {
      b = static_cast<uint8_t>(gen());
   }
   std::vector<uint8_t> zeros(4096, 0);
   uint32_t subError = 0;
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_WRITE, 0, NFC_COMPRESSION_ZLIB, 0, 4096,
                            random.data(), nullptr, &subError),
             NFC_SUCCESS);
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_WRITE, 0, NFC_COMPRESSION_SKIPZ, 8192, 4096,
                            zeros.data(), nullptr, &subError),
             NFC_SUCCESS);
   std::vector<std::string> ios = Logged("NFC_FSSRVR_IO_EX");
   ASSERT_EQ(ios.size(), 2u);
   // The request asked for zlib, but the message says type 0 and carries all 4096 bytes. The type
   // sent has to describe the data as it travels, or the server would try to unpack plain bytes.
   EXPECT_EQ(GzaTest::JsonLineValue(ios[0], "compression"), "0");
   EXPECT_EQ(GzaTest::JsonLineValue(ios[0], "wire"), "4096");
   EXPECT_EQ(GzaTest::JsonLineValue(ios[1], "wire"), "8");
   // The 8 bytes on the wire do not tell how many zeros they stand for; the uncompressed length
   // has to travel along for the server to restore 4096.
   EXPECT_EQ(GzaTest::JsonLineValue(ios[1], "uncompressed"), "4096");
}

TEST_F(OpenDisk, CallerCompressedDataTravelsAsItIs)
{
   StartOpen();
   const uint32_t length = 8192;
   std::vector<uint8_t> data = MixedData(length);
   // Packed data can be longer than its source, so the output buffer has 1024 bytes to spare.
   std::vector<uint8_t> packed(length + 1024);
   size_t packedLength = 0;
   ASSERT_TRUE(NfcFssrvrCompress(NFC_COMPRESSION_ZLIB, data.data(), length, packed.data(),
                                 packed.size(), &packedLength));
   uint32_t uncompressed = length;
   uint32_t subError = 0;
   // With this flag the arguments change their meaning. The length is that of the packed data, and
   // the pointer after the buffer must lead to the uncompressed length, a uint32_t. Without the
   // flag the pointer may be null, as in the transfers above.
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_WRITE, NFC_IO_FLAG_CALLER_COMPRESSED,
                            NFC_COMPRESSION_ZLIB, 0, static_cast<uint32_t>(packedLength),
                            packed.data(), &uncompressed, &subError),
             NFC_SUCCESS);
   EXPECT_EQ(mServer->ReadFile("d.img").substr(0, length), std::string(data.begin(), data.end()));

   std::vector<uint8_t> received(length);
   NfcIoReadInfo info{};
   // For a read the same pointer leads to an NfcIoReadInfo instead. The length asked for is the
   // uncompressed one. The data stays packed in the buffer, and info tells its compression and
   // real length.
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_READ, NFC_IO_FLAG_CALLER_COMPRESSED,
                            NFC_COMPRESSION_ZLIB, 0, length, received.data(), &info, &subError),
             NFC_SUCCESS);
   EXPECT_EQ(info.compressionType, NFC_COMPRESSION_ZLIB);
   // Less than length means the data did arrive packed, and it also keeps the unpacking below
   // within the received buffer.
   ASSERT_LT(info.dataLength, length);
   std::vector<uint8_t> back(length);
   ASSERT_TRUE(NfcFssrvrDecompress(NFC_COMPRESSION_ZLIB, received.data(), info.dataLength,
                                   back.data(), length, nullptr));
   EXPECT_EQ(back, data);
}

TEST_F(OpenDisk, AllocatedChunkMap)
{
   StartOpen();
   std::vector<uint8_t> one(1, 1);
   uint32_t subError = 0;
   /* Chunks of 8 sectors (4 KiB): data in chunks 0 and 3. */
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_WRITE, 0, 0, 100, 1, one.data(), nullptr, &subError),
             NFC_SUCCESS);
   ASSERT_EQ(NfcFssrvr_IOEx(mSession, NFC_IO_WRITE, 0, 0, 3 * 4096 + 7, 1, one.data(), nullptr,
                            &subError),
             NFC_SUCCESS);
   BitVector *bits = BitVector_AllocOrPanic(64);
   // Goes in as the number of chunks wanted and comes back as the number described: 64 KiB / 4 KiB
   // = 16.
   uint32_t chunks = 16;
   ASSERT_EQ(NfcFssrvr_GetAllocatedSectorChunksInRange(mSession, 0, 0, 8, 0, &chunks, bits,
                                                       &subError),
             NFC_SUCCESS);
   EXPECT_EQ(chunks, 16u);
   // Chunk n is bit n counted from the lowest: 1 for chunk 0 plus 8 for chunk 3.
   EXPECT_EQ(bits->words[0], 0x9u);

   // One bit too few for the 64 chunks asked for. The vector must have at least as many bits as
   // chunks requested.
   BitVector *small = BitVector_AllocOrPanic(63);
   chunks = 64;
   EXPECT_EQ(NfcFssrvr_GetAllocatedSectorChunksInRange(mSession, 0, 0, 8, 0, &chunks, small,
                                                       &subError),
             NFC_INVALID_ARGUMENT);
   // Still one request, from the query that succeeded: the short vector is refused before anything
   // is sent.
   EXPECT_EQ(Logged("NFC_FSSRVR_ASMR_MAP").size(), 1u);
   free(small);
   free(bits);
}

TEST_F(OpenDisk, ChunkMapRepliesThatDoNotFitAreRefused)
{
   // The request itself is in order, but the reply names an encoding the client does not take.
   // This is a session error and not an invalid argument, because the fault lies in what the
   // server sent.
   StartOpen(R"({"asmr": {"encoding": 1}})");
   BitVector *bits = BitVector_AllocOrPanic(64);
   uint32_t chunks = 8;
   uint32_t subError = 0;
   EXPECT_EQ(NfcFssrvr_GetAllocatedSectorChunksInRange(mSession, 0, 0, 8, 0, &chunks, bits,
                                                       &subError),
             NFC_SESSION_ERROR);
   free(bits);
}

/* The memory quota with nothing left: every reservation from now on is refused. */
class QuotaSpent : public ::testing::Test {
protected:
   // The limit is set to what is in use at this moment, not to 0. It holds for the whole process,
   // so TearDown has to put the defaults back or later tests would run out of memory.
   void SetUp() override { NfcMemSetLimits(static_cast<uint32_t>(NfcMemGetInUse()), 0); }
   void TearDown() override { NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, NFC_DEFAULT_STREAM_MEM_MAX); }
};

TEST_F(QuotaSpent, DatabaseRequestIsRefusedBeforeAnyByteIsSent)
{
   FakePeer peer;
   uint32_t subError = 0;
   EXPECT_EQ(NfcFssrvr_DDBSet(peer.Session(), "k", "v", &subError), NFC_NO_MEMORY);
   EXPECT_EQ(NfcFssrvr_DDBRemove(peer.Session(), "k", &subError), NFC_NO_MEMORY);
   // The memory is reserved before the header goes out. If the header were sent first, the peer
   // would wait for data that does not come and take the next request for it.
   EXPECT_TRUE(peer.Sent().empty());

   /* Nothing half-sent: with memory again, the next request and its reply are in step. */
   NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, NFC_DEFAULT_STREAM_MEM_MAX);
   NfcMsg reply;
   // The reply is queued before the request is made, since the call sends and then reads in one
   // go.
   NfcMsg_BuildValue(&reply, NFC_FSSRVR_DDBSET, 0);
   peer.Feed(reply);
   EXPECT_EQ(NfcFssrvr_DDBSet(peer.Session(), "k", "v", &subError), NFC_SUCCESS);
   NfcMsg header;
   // The announced 4 bytes are key and value, each with its NUL: "k" and "v" take 2 bytes each.
   NfcMsg_BuildValue(&header, NFC_FSSRVR_DDBSET, 4);
   std::vector<uint8_t> expected(header.bytes, header.bytes + NFC_MSG_SIZE);
   expected.insert(expected.end(), {'k', 0, 'v', 0});
   EXPECT_EQ(peer.Sent(), expected);
   EXPECT_EQ(peer.Unread(), 0u);
}

TEST_F(QuotaSpent, BuffersSizedByTheServerAreRefused)
{
   /* Room for the two bytes of a key sent, none for the four the server announces. */
   NfcMemSetLimits(static_cast<uint32_t>(NfcMemGetInUse()) + 3, 0);
   NfcMsg value;
   NfcMsg_BuildValue(&value, NFC_FSSRVR_DDBGET, 4);
   NfcMsg keys;
   NfcMsg_BuildValue(&keys, NFC_FSSRVR_DDBENUM, 4);
   NfcMsg map;
   NfcMsgAsmrMapReply fields{8, 0, 1};
   NfcMsg_BuildAsmrMapReply(&map, &fields);
   // Three calls with different parameters behind one signature, so that the loop below can put
   // the same demands on each: the right error, no memory kept and nothing left unread.
   struct {
      const char *name;
      NfcMsg reply;
      std::function<NfcErrorCode(NfcSession *)> call;
   } cases[] = {
      {"database value", value,
       [](NfcSession *session) {
          char *got = nullptr;
          uint32_t subError = 0;
          NfcErrorCode result = NfcFssrvr_DDBGet(session, "k", &got, &subError);
          EXPECT_EQ(got, nullptr);
          return result;
       }},
      {"database keys", keys,
       [](NfcSession *session) {
          // Deliberately not initialised. The count of 0 after the failure then shows that the
          // call itself clears the list before it can fail.
          NfcDDBKeyList list;
          NfcErrorCode result = NfcFssrvr_DDBEnum(session, &list);
          EXPECT_EQ(list.count, 0u);
          return result;
       }},
      {"chunk map", map,
       [](NfcSession *session) {
          BitVector *bits = BitVector_AllocOrPanic(64);
          uint32_t chunks = 8;
          uint32_t subError = 0;
          NfcErrorCode result = NfcFssrvr_GetAllocatedSectorChunksInRange(
             session, 0, 0, 8, 0, &chunks, bits, &subError);
          free(bits);
          return result;
       }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A new peer for each case, so bytes left over by one call cannot be read by the next.
      FakePeer peer;
      peer.Feed(c.reply);
      // The length is given because the data contains a NUL, at which a plain string constructor
      // would stop after 3 bytes.
      peer.Feed(std::string("abc\0", 4));
      uint64_t inUse = NfcMemGetInUse();
      EXPECT_EQ(c.call(peer.Session()), NFC_NO_MEMORY);
      EXPECT_EQ(NfcMemGetInUse(), inUse);
      EXPECT_EQ(peer.Unread(), 0u);  // the announced data is read past: the next reply is in step
   }
}

} // namespace
