/*
 * NFC message layout: golden bytes of every message shape, parsers against the same bytes,
 * type names, and the limits of announced lengths.
 */
#include "nfclib/nfcMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "pendrix/captureSink.h"
#include "nfclib/nfcLog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Run = std::pair<size_t, Bytes>;

/* The 264 bytes: these runs at their offsets, zero everywhere else. */
Bytes
Golden(std::initializer_list<Run> runs)
{
   // Starting from zeroes makes each comparison cover the gaps between fields too, so a builder
   // that leaves stale bytes behind fails. A run must end within the 264 bytes, as the copy does
   // not check.
   Bytes out(NFC_MSG_SIZE, 0);
   for (const Run &run : runs) {
      std::copy(run.second.begin(), run.second.end(), out.begin() + run.first);
   }
   return out;
}

// Copies the whole record, so that two messages are compared byte by byte and not through the
// parsers under test.
Bytes
Of(const NfcMsg &msg)
{
   return Bytes(msg.bytes, msg.bytes + NFC_MSG_SIZE);
}

TEST(NfcMsgTest, InitZeroesTheRecordAndSetsTheType) {
   NfcMsg msg;
   // The 0xEE fill makes a byte that the initialiser misses visible.
   memset(msg.bytes, 0xEE, sizeof msg.bytes);
   NfcInitMsg(&msg, NFC_FSSRVR_CLOSE);
   EXPECT_EQ(Of(msg), Golden({{0, {24, 0, 0, 0}}}));
   EXPECT_EQ(NfcMsg_GetType(&msg), NFC_FSSRVR_CLOSE);
   static_assert(sizeof(NfcMsg) == 264);
}

// Numbers are stored with the low byte first: 0x01020304 becomes 4, 3, 2, 1 at offsets 4 to 7. The
// expected type needs just one byte because the types listed here are below 256.
TEST(NfcMsgTest, OneFieldMessagesCarryTheirValueAtOffset4) {
   struct {
      uint32_t type;
      uint32_t value;
   } cases[] = {
      {NFC_SESSION_COMPLETE, NFC_NETWORK_ERROR}, {NFC_FSSRVR_DDBENUM, 0},
      {NFC_FSSRVR_DDBGET, 12},                   {NFC_FSSRVR_DDBSET, 0x01020304},
      {NFC_FSSRVR_DDBREMOVE, 7},                 {NFC_VERSION, 9},
      {NFC_SESSION_PARAMS, 3},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      NfcMsg msg;
      NfcMsg_BuildValue(&msg, c.type, c.value);
      EXPECT_EQ(Of(msg), Golden({{0, {static_cast<uint8_t>(c.type), 0, 0, 0}},
                                 {4, {static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8),
                                      static_cast<uint8_t>(c.value >> 16),
                                      static_cast<uint8_t>(c.value >> 24)}}}));
      EXPECT_EQ(NfcMsg_GetValue(&msg), c.value);
   }
}

// The handshake type is 0, so the expected record has no run at offset 0. The secret starts at 1
// and counts up, which makes a shifted or missing byte show against the zero background.
TEST(NfcMsgTest, HandshakeCarriesTheSecretAfterTheType) {
   uint8_t secret[NFC_SECRET_SIZE];
   for (size_t i = 0; i < sizeof secret; i++) {
      secret[i] = static_cast<uint8_t>(i + 1);
   }
   NfcMsg msg;
   NfcMsg_BuildHandshake(&msg, secret);
   EXPECT_EQ(Of(msg), Golden({{4, Bytes(secret, secret + sizeof secret)}}));
   ASSERT_NE(NfcMsg_GetHandshakeSecret(&msg), nullptr);
   EXPECT_EQ(memcmp(NfcMsg_GetHandshakeSecret(&msg), secret, sizeof secret), 0);
   // The getter checks the type first and returns null for a message that carries no secret.
   NfcInitMsg(&msg, NFC_PING);
   EXPECT_EQ(NfcMsg_GetHandshakeSecret(&msg), nullptr);
}

// Three 32-bit fields follow the type: class at 4, code at 8 and text length at 12. The ruveDod
// class is 0, so its four bytes are written out as zeroes in the run to keep the code at its
// offset.
TEST(NfcMsgTest, ErrorMessageLayout) {
   NfcMsg msg;
   NfcMsgError fields{NFC_ERROR_CLASS_RUVEDOD, 0x11223344, 2};
   NfcMsg_BuildError(&msg, &fields);
   EXPECT_EQ(Of(msg), Golden({{0, {20}}, {4, {0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 2}}}));
   NfcMsgError parsed{};
   ASSERT_TRUE(NfcMsg_ParseError(&msg, &parsed));
   EXPECT_EQ(parsed.errorClass, 0u);
   EXPECT_EQ(parsed.code, 0x11223344u);
   EXPECT_EQ(parsed.textLength, 2u);
}

// The first four fields fill offsets 4 to 19, the next two are zero here, and the 64-bit size
// starts at 28. Its eight distinct bytes reveal a swapped half or a wrong byte order.
TEST(NfcMsgTest, OpenMessageLayoutForAFile) {
   NfcMsg msg;
   NfcMsgFssrvrOpen fields{10, 0x3, 4, 1, 0, 0, 0x0102030405060708ull};
   NfcMsg_BuildFssrvrOpen(&msg, &fields);
   EXPECT_EQ(Of(msg), Golden({{0, {21}},
                              {4, {10, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1}},
                              {28, {8, 7, 6, 5, 4, 3, 2, 1}}}));
   NfcMsgFssrvrOpen parsed{};
   ASSERT_TRUE(NfcMsg_ParseFssrvrOpen(&msg, &parsed));
   EXPECT_EQ(parsed.nameLength, 10u);
   EXPECT_EQ(parsed.flagsOrAccess, 3u);
   EXPECT_EQ(parsed.action, 4u);
   EXPECT_EQ(parsed.isFile, 1u);
   EXPECT_EQ(parsed.sizeOnCreate, 0x0102030405060708ull);
}

// The capacity has its only set bit above the low 32, so it lands at offset 8 and would be lost if
// the field were handled as 32 bits. Four 32-bit fields follow from offset 12; 1024 shows there as
// 0, 4.
TEST(NfcMsgTest, DiskGeometryLayout) {
   NfcMsg msg;
   NfcMsgDiskGeo fields{0x0000000200000000ull, 0xA, 1024, 255, 63};
   NfcMsg_BuildDiskGeo(&msg, &fields);
   EXPECT_EQ(Of(msg), Golden({{0, {22}},
                              {4, {0, 0, 0, 0, 2, 0, 0, 0}},
                              {12, {0xA, 0, 0, 0, 0, 4, 0, 0, 255, 0, 0, 0, 63}}}));
   NfcMsgDiskGeo parsed{};
   ASSERT_TRUE(NfcMsg_ParseDiskGeo(&msg, &parsed));
   EXPECT_EQ(parsed.capacity, 0x200000000ull);
   EXPECT_EQ(parsed.cylinders, 1024u);
   EXPECT_EQ(parsed.heads, 255u);
   EXPECT_EQ(parsed.sectors, 63u);
   // Passing a null output is fine here because the type mismatch is found before anything is
   // written.
   EXPECT_FALSE(NfcMsg_ParseFssrvrOpen(&msg, nullptr));
}

// The first two fields are 16 bits wide, so 0x8001 sits at offset 6. The 64-bit offset begins at
// 12, which is not a multiple of 8, so a plain struct with natural alignment would not match this
// layout.
TEST(NfcMsgTest, IoExLayout) {
   NfcMsg msg;
   NfcMsgIoEx fields{1, 0x8001, 3, 0x1122334455667788ull, 8, 4096};
   NfcMsg_BuildIoEx(&msg, &fields);
   EXPECT_EQ(Of(msg), Golden({{0, {46}},
                              {4, {1, 0, 0x01, 0x80, 3, 0, 0, 0}},
                              {12, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                              {20, {8, 0, 0, 0, 0, 0x10, 0, 0}}}));
   NfcMsgIoEx parsed{};
   ASSERT_TRUE(NfcMsg_ParseIoEx(&msg, &parsed));
   EXPECT_EQ(parsed.flags, 0x8001);
   EXPECT_EQ(parsed.offset, 0x1122334455667788ull);
   EXPECT_EQ(parsed.uncompressedLength, 4096u);
}

// Request and reply share type 49 and differ only in their fields, so the type alone does not tell
// which one a record holds. In the request the chunk count is at 28, after two 64-bit values at 12
// and 20.
TEST(NfcMsgTest, AllocatedChunksRequestAndReplyLayouts) {
   NfcMsg msg;
   NfcMsgAsmrMapRequest request{1, 2, 0x80, 0x10000, 64};
   NfcMsg_BuildAsmrMapRequest(&msg, &request);
   EXPECT_EQ(Of(msg), Golden({{0, {49}},
                              {4, {1, 0, 0, 0, 2, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
                              {20, {0, 0, 1, 0, 0, 0, 0, 0, 64}}}));
   NfcMsgAsmrMapRequest parsedRequest{};
   ASSERT_TRUE(NfcMsg_ParseAsmrMapRequest(&msg, &parsedRequest));
   EXPECT_EQ(parsedRequest.startOffset, 0x10000u);
   EXPECT_EQ(parsedRequest.numChunks, 64u);

   NfcMsgAsmrMapReply reply{63, 0, 2};
   // The reply is built over the record that held the request. Offsets 4 to 27 must come out zero,
   // which shows that the builder clears the old fields.
   NfcMsg_BuildAsmrMapReply(&msg, &reply);
   EXPECT_EQ(Of(msg), Golden({{0, {49}}, {28, {63, 0, 0, 0, 0, 0, 0, 0, 2}}}));
   NfcMsgAsmrMapReply parsedReply{};
   ASSERT_TRUE(NfcMsg_ParseAsmrMapReply(&msg, &parsedReply));
   EXPECT_EQ(parsedReply.numChunks, 63u);
   EXPECT_EQ(parsedReply.bitVectorWords, 2u);
}

// The answer is a flag at offset 16 in a record of the same type. A probe with nothing set there
// reads as a peer that does not understand versions.
TEST(NfcMsgTest, VersionProbeAndItsReply) {
   NfcMsg msg;
   NfcMsg_BuildVersionProbe(&msg);
   EXPECT_EQ(Of(msg), Golden({{0, {33}}}));
   EXPECT_FALSE(NfcMsg_ProbeReplyUnderstandsVersion(&msg));
   NfcMsg_BuildVersionProbeReply(&msg, true);
   EXPECT_EQ(Of(msg), Golden({{0, {33}}, {16, {1}}}));
   EXPECT_TRUE(NfcMsg_ProbeReplyUnderstandsVersion(&msg));
}

TEST(NfcMsgTest, ClientRandomHoldsAtMost31Characters) {
   NfcMsg msg;
   ASSERT_TRUE(NfcMsg_BuildClientRandom(&msg, "nonce"));
   EXPECT_EQ(Of(msg), Golden({{0, {43}}, {4, {'n', 'o', 'n', 'c', 'e'}}}));
   char out[NFC_CLIENTRANDOM_SIZE];
   ASSERT_TRUE(NfcMsg_ParseClientRandom(&msg, out));
   EXPECT_STREQ(out, "nonce");

   std::string longest(31, 'x');
   ASSERT_TRUE(NfcMsg_BuildClientRandom(&msg, longest.c_str()));
   EXPECT_EQ(msg.bytes[4 + 31], 0);
   // A string of 32 characters would leave no room for the NUL in the field. It is refused before
   // the record is changed, so the previous message stays usable.
   EXPECT_FALSE(NfcMsg_BuildClientRandom(&msg, std::string(32, 'y').c_str()));
   EXPECT_EQ(msg.bytes[4], 'x'); /* untouched */

   memset(msg.bytes + 4, 'z', NFC_CLIENTRANDOM_SIZE); /* a peer's field without a NUL */
   EXPECT_FALSE(NfcMsg_ParseClientRandom(&msg, out));
}

// The first argument gives the top bit, the second the seven bits below it, and the third the low
// 16 bits: 1, 0x7F and 0xFFFF make 0x80 | 0x7F = 0xFF on top and 0xFF00FFFF in full.
TEST(NfcMsgTest, ConnectionDataDescriptorsBySlot) {
   EXPECT_EQ(NfcMsg_ConnectionDataDescriptor(0, 0, 13), 13u);
   EXPECT_EQ(NfcMsg_ConnectionDataDescriptor(1, 0x7F, 0xFFFF), 0xFF00FFFFu);
   EXPECT_EQ(NfcMsg_ConnectionDataDescriptor(0, 2, 5), 0x02000005u);

   NfcMsg msg;
   NfcMsg_BuildConnectionData(&msg);
   ASSERT_TRUE(NfcMsg_SetConnectionDataSlot(&msg, 0, 13));
   // Slot 64 starts at 4 + 4 * 64 = 260 and fills the last four bytes of the 264-byte record. Slot
   // 65 would begin past the end, so it must be refused.
   ASSERT_TRUE(NfcMsg_SetConnectionDataSlot(&msg, 64, 0x80000001u));
   EXPECT_FALSE(NfcMsg_SetConnectionDataSlot(&msg, 65, 1));
   EXPECT_EQ(Of(msg), Golden({{0, {54}}, {4, {13}}, {4 + 4 * 64, {1, 0, 0, 0x80}}}));
   EXPECT_EQ(NfcMsg_GetConnectionDataSlot(&msg, 64), 0x80000001u);
   // An index out of range reads as 0, the same as an empty slot, so a caller cannot tell the two
   // apart from the value.
   EXPECT_EQ(NfcMsg_GetConnectionDataSlot(&msg, 65), 0u);
}

// The build step must clear the bytes between the two fields, which the 0xEE fill would otherwise
// expose. The parser in turn has to accept other values there, as the changed first byte checks.
TEST(NfcMsgTest, ReadHeaderKeepsCompressionAt4AndLengthAt16) {
   uint8_t bytes[NFC_IO_READ_HEADER_SIZE];
   memset(bytes, 0xEE, sizeof bytes);
   NfcIoReadHeader header{2, 0x1234};
   NfcIoReadHeader_Build(bytes, &header);
   Bytes expected(NFC_IO_READ_HEADER_SIZE, 0);
   expected[4] = 2;
   expected[16] = 0x34;
   expected[17] = 0x12;
   EXPECT_EQ(Bytes(bytes, bytes + sizeof bytes), expected);

   bytes[0] = 0x55; /* bytes the client does not interpret */
   NfcIoReadHeader parsed{};
   NfcIoReadHeader_Parse(bytes, &parsed);
   EXPECT_EQ(parsed.compressionType, 2u);
   EXPECT_EQ(parsed.dataLength, 0x1234u);
}

// The names are compared exactly, uneven spellings included, so tidying one of them breaks this
// test. Type 56 is the last with a name; 57 and the largest 32-bit value must both give the
// fallback without reading past the names.
TEST(NfcMsgTest, TypeNamesByNumber) {
   struct {
      uint32_t type;
      const char *name;
   } cases[] = {
      {0, "NFC_HANDSHAKE"},         {8, "NFC_PING"},
      {9, "NFC_UNUSED_MGS1"},       {11, "NFC_UNUSED_MGG3"},
      {19, "NFC_UNUSED_MGS11"},     {20, "NFC_ERROR"},
      {35, "NFC_UNUSED_MSG35"},     {46, "NFC_FSSRVR_IO_EX"},
      {49, "NFC_FSSRVR_ASMR_MAP"},  {55, "NFC_SESSION_PARAMS"},
      {56, "NFC_SET_PMEM_DLC"},     {57, "UNKNOWN_MESSAGE"},
      {0xFFFFFFFFu, "UNKNOWN_MESSAGE"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(Nfc_MsgTypeName(c.type), c.name) << c.type;
   }
}

// The limit itself is allowed: 0x100000 passes and one more is refused. A refusal leaves the
// output length alone, as the preset 99 shows, so callers must check the result before they use
// the length.
TEST(NfcMsgTest, DDBReplyLengthAbove1MiBIsRefused) {
   Pendrix::Service::ScopedLogCapture capture;
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_ERROR);
   NfcMsg msg;
   uint32_t length = 99;

   NfcMsg_BuildValue(&msg, NFC_FSSRVR_DDBGET, NFC_DDB_MAX_DATA_SIZE);
   EXPECT_EQ(NfcMsg_GetDDBReplyLength("NfcFssrvr_DDBGet", &msg, &length), NFC_SUCCESS);
   EXPECT_EQ(length, 0x100000u);

   length = 99;
   NfcMsg_BuildValue(&msg, NFC_FSSRVR_DDBENUM, NFC_DDB_MAX_DATA_SIZE + 1);
   EXPECT_EQ(NfcMsg_GetDDBReplyLength("NfcFssrvr_DDBEnum", &msg, &length), NFC_SESSION_ERROR);
   EXPECT_EQ(length, 99u);
   NfcMsg_BuildValue(&msg, NFC_FSSRVR_DDBGET, 0xFFFFFFFFu);
   EXPECT_EQ(NfcMsg_GetDDBReplyLength("NfcFssrvr_DDBGet", &msg, &length), NFC_SESSION_ERROR);
   // The length of 1 is harmless, so this refusal comes from the type: a DDBSET message is not
   // taken as a reply that announces data.
   NfcMsg_BuildValue(&msg, NFC_FSSRVR_DDBSET, 1);
   EXPECT_EQ(NfcMsg_GetDDBReplyLength("NfcFssrvr_DDBGet", &msg, &length), NFC_SESSION_ERROR);

   // The lines are copied before the level is restored, since that call would add a fifth line.
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 4u); /* the level line and three refusals */
   EXPECT_EQ(lines[1], "[NFC ERROR]NfcFssrvr_DDBEnum: NFC_FSSRVR_DDBENUM reply announces 1048577 "
                       "bytes, more than the limit of 1048576");
   Nfc_SetLogLevel(previous);
}

} // namespace
