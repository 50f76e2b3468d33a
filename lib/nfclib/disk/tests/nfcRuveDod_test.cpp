/*
 * The NFC file server's disk-library calls over a recording wrapper table: which slot a
 * create, clone and child clone reaches for each set of conversion flags, with what adapter,
 * option and capacity; the crypto-parameter rules; the ASYNC rule; the short error mapping.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodWrap.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// One call made through the recording table. Fields a slot has no argument for stay 0, empty or
// false, so an expectation on such a field says nothing about the code under test. The slot is the
// number that the entry's own lambda hands to Rec, and the tests compare sequences of these
// numbers.
struct Call {
   uint32_t slot;
   uint32_t adapter;
   uint64_t capacity;
   uint64_t option; /* allocation, flag byte, grain or thin, as the slot takes it */
   std::string path;
   std::string extra; /* device path, parent path or key server */
   // True when a non-null crypto parameter reached the slot. The entries that open, close, set a
   // database key, or make and free the parameter record false.
   bool crypto;
};

// Shared by the whole table, since the lambdas capture nothing and can only reach globals. Calls
// are kept in the order they were made, which is what lets a test check that a parent is closed
// before the crypto parameter is freed.
std::vector<Call> gCalls;
RuveDodError gResult = RUVEDOD_SUCCESS;
/* A handle the recording Open hands out. */
DiskHandle const kParent = reinterpret_cast<DiskHandle>(0x5a);
// A marker address that is compared and passed on but must never be dereferenced, like the handle
// above it.
RuveDodCryptoCreateParam *const kCrypto = reinterpret_cast<RuveDodCryptoCreateParam *>(0x77);

// Every recording entry ends here. Null strings are stored as empty ones, because building a
// std::string from null is undefined, so a null and an empty argument look the same in the record.
// The return value is gResult, so setting that one variable makes all entries that return an error
// fail together.
RuveDodError Rec(uint32_t slot, uint32_t adapter, uint64_t capacity, uint64_t option,
                 const char *path, const char *extra, const void *crypto)
{
   gCalls.push_back({slot, adapter, capacity, option, path != nullptr ? path : "",
                     extra != nullptr ? extra : "", crypto != nullptr});
   return gResult;
}

RuveDodWrapTable RecordingTable()
{
   // Starting from the default table keeps the entries not replaced below working as usual; the
   // error mapping test relies on this, as no recording version of GetErrorCode is set here.
   RuveDodWrapTable t = RuveDodWrapTableDefault;
   t.CreateKravo = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                      uint8_t thin, uint8_t, uint32_t, RuveDodProgressFn, void *, ObjLibObjType,
                      const char *) {
      return Rec(4, a, cap, thin, p, nullptr, c);
   };
   t.CreateKravoEx = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                        uint8_t thin, uint8_t, uint32_t, RuveDodProgressFn, void *, ObjLibObjType,
                        const char *) {
      return Rec(5, a, cap, thin, p, nullptr, c);
   };
   t.CreateType8 = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                      uint8_t o, RuveDodProgressFn, void *) {
      return Rec(6, a, cap, o, p, nullptr, c);
   };
   t.CreateType7 = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                      uint64_t g, RuveDodProgressFn, void *) {
      return Rec(7, a, cap, g, p, nullptr, c);
   };
   t.CreateType3 = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                      uint8_t o, RuveDodProgressFn, void *) {
      return Rec(8, a, cap, o, p, nullptr, c);
   };
   t.CreateType2 = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                      uint64_t g, RuveDodProgressFn, void *) {
      return Rec(9, a, cap, g, p, nullptr, c);
   };
   t.CreateType22 = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                       uint64_t g, RuveDodProgressFn, void *) {
      return Rec(10, a, cap, g, p, nullptr, c);
   };
   // This slot takes no capacity, so 0 is recorded, and the create test expects 0 for children.
   // The grain info is dereferenced, so the caller must always pass one.
   t.CreateChildEx = [](DiskHandle, uint32_t a, RuveDodCryptoCreateParam *c, const char *p,
                        uint32_t, const RuveDodWrapGrainInfo *g, RuveDodProgressFn, void *) {
      return Rec(12, a, 0, g->grainSectors, p, nullptr, c);
   };
   t.CreateRDM = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                    RuveDodProgressFn, void *, uint8_t o, const char *dev) {
      return Rec(13, a, cap, o, p, dev, c);
   };
   t.CreateSESparse = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                         uint32_t g, RuveDodProgressFn, void *) {
      return Rec(14, a, cap, g, p, nullptr, c);
   };
   // The handle is written even when gResult is a failure, so a caller has to go by the returned
   // error and not by whether the handle was filled in.
   t.Open = [](const char *p, uint32_t flags, void *, DiskHandle *out) {
      *out = kParent;
      return Rec(16, 0, 0, flags, p, nullptr, nullptr);
   };
   // The option is 1 only if the handle closed is the one that Open gave out, which proves that
   // the parent itself was closed.
   t.Close = [](DiskHandle h) {
      return Rec(17, 0, 0, h == kParent, nullptr, nullptr, nullptr);
   };
   t.CloneSESparse = [](DiskHandle, uint32_t a, RuveDodCryptoCreateParam *c, const char *p,
                        uint64_t cap, uint32_t alloc, uint32_t, const RuveDodWrapGrainInfo *,
                        RuveDodProgressFn, void *, const char *, const char *) {
      return Rec(25, a, cap, alloc, p, nullptr, c);
   };
   t.CloneChildEx = [](DiskHandle, uint32_t a, RuveDodCryptoCreateParam *c, const char *p,
                       uint64_t cap, uint32_t, const RuveDodWrapGrainInfo *g, RuveDodProgressFn,
                       void *, const char *, const char *) {
      return Rec(27, a, cap, g->grainSectors, p, g->parentPath, c);
   };
   t.CloneType8 = [](DiskHandle, uint32_t a, RuveDodCryptoCreateParam *c, const char *p,
                     uint64_t cap, uint8_t o, RuveDodProgressFn, void *) {
      return Rec(28, a, cap, o, p, nullptr, c);
   };
   t.CloneType7 = [](DiskHandle, uint32_t a, RuveDodCryptoCreateParam *c, const char *p,
                     uint64_t cap, uint64_t g, RuveDodProgressFn, void *) {
      return Rec(29, a, cap, g, p, nullptr, c);
   };
   // The key goes in path and the value in extra; the tests look only at whether and when this
   // slot is called.
   t.DBSet = [](DiskHandle, const char *key, const char *value) {
      return Rec(32, 0, 0, 0, key, value, nullptr);
   };
   // Here path holds the key id and extra the key server, with an empty string for a null server.
   t.CreateCryptoParam = [](uint8_t, const char *server, const char *key,
                            RuveDodCryptoCreateParam **out) {
      *out = kCrypto;
      return Rec(62, 0, 0, 0, key, server, nullptr);
   };
   // The slot returns nothing, so the result of Rec is dropped and a free cannot fail even when
   // gResult is an error. The option tells whether the marker parameter was the one freed.
   t.FreeCryptoParam = [](RuveDodCryptoCreateParam *c) {
      (void)Rec(63, 0, 0, c == kCrypto, nullptr, nullptr, nullptr);
   };
   return t;
}

// The bind call takes a pointer, so the table lives at namespace scope and outlasts each test.
// Tests that need other behaviour copy it and bind the copy.
const RuveDodWrapTable kTable = RecordingTable();

class NfcRuveDodTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      NfcRuveDodBindTable(&kTable);
      gCalls.clear();
      gResult = RUVEDOD_SUCCESS;
   }
   // Some tests bind a table that is local to their body and is already gone by now, so the
   // pointer must be dropped before anything else calls through it.
   void TearDown() override { NfcRuveDodBindTable(nullptr); }
   // The other fields are zeroed, so there is no parent, device or key unless a test sets one. The
   // size is in bytes: 1 << 20 is 1048576, and divided by 512 it gives the 2048 sectors the create
   // tests expect.
   static NfcFileOpenParams Params(uint32_t conv)
   {
      NfcFileOpenParams p = {};
      p.convFlags = conv;
      p.sizeOnCreate = 1 << 20;
      p.grainSize = 16;
      return p;
   }
   static std::vector<uint32_t> Slots()
   {
      std::vector<uint32_t> slots;
      for (const Call &c : gCalls) {
         slots.push_back(c.slot);
      }
      return slots;
   }
};

// Each row gives the full call sequence and the option of the create itself. Cluster rows end in
// 63 even without a key, so the free runs with a null parameter too; hosted rows never reach it. A
// parent turns a create into open, child create and close, with 32 in between when the parent is
// marked not deletable.
TEST_F(NfcRuveDodTest, CreateRoutesByConversionFlags)
{
   const uint32_t K = NFC_CONV_KRAVO;
   const struct {
      uint32_t conv;
      const char *parent;
      const char *device;
      std::vector<uint32_t> slots;
      // Its meaning depends on the slot. Hosted flat slots 6 and 8 expect 1 without THIN and 0
      // with it, while slot 5 records thin itself and so is the reverse. Hosted sparse slots
      // expect a grain of 128 although the parameters say 16; only the SESPARSE cluster rows pass
      // the 16 on.
      uint64_t option;
   } cases[] = {
       {NFC_CONV_STREAM_OPTIMIZED, nullptr, nullptr, {10}, 128},
       {NFC_CONV_STREAM_OPTIMIZED | NFC_CONV_FLAT, nullptr, nullptr, {10}, 128},
       {NFC_CONV_FLAT | NFC_CONV_MONOLITHIC, nullptr, nullptr, {8}, 1},
       {NFC_CONV_FLAT | NFC_CONV_MONOLITHIC | NFC_CONV_THIN, nullptr, nullptr, {8}, 0},
       {NFC_CONV_FLAT, nullptr, nullptr, {6}, 1},
       {NFC_CONV_FLAT | NFC_CONV_THIN, nullptr, nullptr, {6}, 0},
       {NFC_CONV_MONOLITHIC, nullptr, nullptr, {9}, 128},
       {0, nullptr, nullptr, {7}, 128},
       {K | NFC_CONV_RDM, nullptr, "/dev/sdz", {13, 63}, 0},
       {K | NFC_CONV_RDM, "/p.tvdk", "", {16, 12, 17, 63}, 0},
       {K, "/p.tvdk", nullptr, {16, 12, 17, 63}, 0},
       {K | NFC_CONV_SESPARSE, "/p.tvdk", nullptr, {16, 12, 17, 63}, 16},
       {K | NFC_CONV_PARENT_NOT_DELETABLE, "/p.tvdk", nullptr, {16, 12, 32, 17, 63}, 0},
       {K | NFC_CONV_SESPARSE, nullptr, nullptr, {14, 63}, 16},
       {K | NFC_CONV_FLAT, nullptr, nullptr, {5, 63}, 0},
       {K | NFC_CONV_FLAT | NFC_CONV_THIN, nullptr, nullptr, {5, 63}, 1},
       {K | NFC_CONV_FLAT | NFC_CONV_SCRUBBED, nullptr, nullptr, {4, 63}, 0},
       {K, nullptr, nullptr, {4, 63}, 0},
   };
   for (const auto &c : cases) {
      gCalls.clear();
      NfcFileOpenParams p = Params(c.conv);
      p.parentPath = c.parent;
      p.devicePath = c.device;
      p.rdmOption = 0;
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Create(&p, "/d.tvdk", nullptr, nullptr))
          << std::hex << c.conv;
      EXPECT_EQ(c.slots, Slots()) << std::hex << c.conv;
      ASSERT_FALSE(gCalls.empty());
      // With a parent the open comes first and the create is the second call; otherwise the create
      // is the first.
      const Call &made = gCalls[c.slots[0] == 16 ? 1 : 0];
      EXPECT_EQ(c.option, made.option) << std::hex << c.conv;
      EXPECT_EQ("/d.tvdk", made.path);
      EXPECT_EQ(c.slots[0] == 16 ? 0u : 2048u, made.capacity) << std::hex << c.conv;
      EXPECT_FALSE(made.crypto);
      if (c.slots[0] == 16) {
         EXPECT_EQ("/p.tvdk", gCalls[0].path);
         EXPECT_EQ(RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_LOCK, gCalls[0].option);
         // The close is second to last, just before the free: for {16, 12, 32, 17, 63} the index
         // is 5 - 2 = 3, which is slot 17.
         EXPECT_EQ(1u, gCalls[c.slots.size() - 2].option) << "the parent is closed";
      }
      if (c.slots[0] == 13) {
         EXPECT_EQ("/dev/sdz", made.extra);
      }
   }
}

// No adapter bit gives 2, and LSILOGIC wins when IDE is set as well. The last row shows that
// cluster creates follow the same choice. No row has a parent, so the first call is the create.
TEST_F(NfcRuveDodTest, AdapterBitsPickTheAdapter)
{
   const struct {
      uint32_t conv, adapter;
   } cases[] = {
       {0, 2},
       {NFC_CONV_ADAPTER_IDE, 1},
       {NFC_CONV_ADAPTER_LSILOGIC, 3},
       {NFC_CONV_ADAPTER_LSILOGIC | NFC_CONV_ADAPTER_IDE, 3},
       {NFC_CONV_KRAVO | NFC_CONV_ADAPTER_IDE, 1},
   };
   for (const auto &c : cases) {
      gCalls.clear();
      const NfcFileOpenParams p = Params(c.conv);
      ASSERT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Create(&p, "/d.tvdk", nullptr, nullptr));
      EXPECT_EQ(c.adapter, gCalls[0].adapter) << std::hex << c.conv;
   }
}

// All cluster clones share slot 25 and differ only in allocation, where THIN overrides FLAT.
// Hosted clones split on FLAT: slot 28 takes THIN into account, while slot 29 gets a grain of 128
// either way.
TEST_F(NfcRuveDodTest, ClonesRouteByConversionFlags)
{
   const uint32_t K = NFC_CONV_KRAVO;
   const struct {
      uint32_t conv;
      std::vector<uint32_t> slots;
      uint64_t option;
   } cases[] = {
       {K, {25, 63}, RUVEDOD_ALLOC_SCRUBBED},
       {K | NFC_CONV_THIN, {25, 63}, RUVEDOD_ALLOC_ON_DEMAND},
       {K | NFC_CONV_FLAT, {25, 63}, RUVEDOD_ALLOC_ZEROED_SCRUBBED},
       {K | NFC_CONV_FLAT | NFC_CONV_THIN, {25, 63}, RUVEDOD_ALLOC_ON_DEMAND},
       {NFC_CONV_FLAT, {28}, 1},
       {NFC_CONV_FLAT | NFC_CONV_THIN, {28}, 0},
       {0, {29}, 128},
       {NFC_CONV_THIN, {29}, 128},
   };
   for (const auto &c : cases) {
      gCalls.clear();
      const NfcFileOpenParams p = Params(c.conv);
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Clone(kParent, 4096, "/c.tvdk", &p, nullptr, nullptr))
          << std::hex << c.conv;
      EXPECT_EQ(c.slots, Slots()) << std::hex << c.conv;
      EXPECT_EQ(c.option, gCalls[0].option) << std::hex << c.conv;
      EXPECT_EQ(2u, gCalls[0].adapter);
      // The capacity is the sector count from the argument, passed on unconverted; sizeOnCreate
      // would have given 2048.
      EXPECT_EQ(4096u, gCalls[0].capacity);
   }

   /* A child clone needs the cluster file system; without it nothing is called. */
   gCalls.clear();
   NfcFileOpenParams p = Params(NFC_CONV_SESPARSE);
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             Nfc_RuveDod_CloneChild(kParent, 4096, "/c.tvdk", &p, nullptr, nullptr));
   EXPECT_TRUE(gCalls.empty());
   // With KRAVO added the call goes through, and both the parent path and the grain of 16 come
   // from the open parameters.
   p = Params(NFC_CONV_KRAVO | NFC_CONV_SESPARSE);
   p.parentPath = "/base.tvdk";
   EXPECT_EQ(RUVEDOD_SUCCESS,
             Nfc_RuveDod_CloneChild(kParent, 4096, "/c.tvdk", &p, nullptr, nullptr));
   EXPECT_EQ((std::vector<uint32_t>{27, 63}), Slots());
   EXPECT_EQ("/base.tvdk", gCalls[0].extra);
   EXPECT_EQ(16u, gCalls[0].option);
   EXPECT_EQ(2u, gCalls[0].adapter);
}

// A server without a key is invalid, and so is a key together with KEEP_FILTERS. With neither key
// nor server the call succeeds and yields a null parameter.
TEST_F(NfcRuveDodTest, CryptoParamRules)
{
   const uint32_t K = NFC_CONV_KRAVO;
   const struct {
      const char *keyId, *server;
      uint32_t conv;
      RuveDodError result;
      bool made;
   } cases[] = {
       {nullptr, nullptr, K, RUVEDOD_SUCCESS, false},
       {nullptr, "srv", K, RUVEDOD_INVAL, false},
       {"k1", nullptr, K | NFC_CONV_KEEP_FILTERS, RUVEDOD_INVAL, false},
       {"k1", nullptr, K, RUVEDOD_SUCCESS, true},
       {"k1", "srv", K, RUVEDOD_SUCCESS, true},
   };
   for (const auto &c : cases) {
      NfcFileOpenParams p = Params(c.conv);
      p.keyId = c.keyId;
      p.keyServerId = c.server;
      gCalls.clear();
      // Starts out non-null so that the null expected in the rows that make nothing shows that the
      // function cleared it.
      RuveDodCryptoCreateParam *crypto = kCrypto;
      EXPECT_EQ(c.result, NfcRuveDodCreateCryptoParam(&p, &crypto));
      EXPECT_EQ(c.made ? kCrypto : nullptr, crypto);
      if (c.made) {
         ASSERT_EQ(1u, gCalls.size());
         EXPECT_EQ(c.keyId, gCalls[0].path);
         EXPECT_EQ(c.server != nullptr ? c.server : "", gCalls[0].extra);
      }
      /* The same rules end cluster creates, clones and child clones before any disk call. */
      gCalls.clear();
      const RuveDodError create = Nfc_RuveDod_Create(&p, "/d.tvdk", nullptr, nullptr);
      const RuveDodError clone = Nfc_RuveDod_Clone(kParent, 8, "/c.tvdk", &p, nullptr, nullptr);
      const RuveDodError child =
          Nfc_RuveDod_CloneChild(kParent, 8, "/c.tvdk", &p, nullptr, nullptr);
      EXPECT_EQ(c.result, create);
      EXPECT_EQ(c.result, clone);
      EXPECT_EQ(c.result, child);
      if (c.result != RUVEDOD_SUCCESS) {
         EXPECT_TRUE(gCalls.empty());
      } else {
         for (const Call &call : gCalls) {
            // Only the disk slots carry the parameter. Slots 62 and 63 are in the same list but
            // record crypto as false, so without this filter the rows with a key would fail.
            if (call.slot == 4 || call.slot == 25 || call.slot == 27) {
               EXPECT_EQ(c.made, call.crypto) << call.slot;
            }
         }
      }
      /* Hosted creates and clones ignore the keys. */
      p.convFlags = 0;
      gCalls.clear();
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Create(&p, "/d.tvdk", nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Clone(kParent, 8, "/c.tvdk", &p, nullptr, nullptr));
      // Even the rows that were invalid above succeed here, and the absence of 62 and 63 shows
      // that no parameter is made or freed.
      EXPECT_EQ((std::vector<uint32_t>{7, 29}), Slots());
   }
}

TEST_F(NfcRuveDodTest, FailuresComeBackUnchanged)
{
   // Recorded calls now fail with this value, which must come back as it is. No key is set, so
   // slot 62 is not called and the first failure is the disk call.
   gResult = RuveDod_MakeError(RUVEDOD_FILEEXISTS, 0);
   NfcFileOpenParams p = Params(NFC_CONV_KRAVO);
   EXPECT_EQ(gResult, Nfc_RuveDod_Create(&p, "/d.tvdk", nullptr, nullptr));
   EXPECT_EQ((std::vector<uint32_t>{4, 63}), Slots()) << "the crypto param is freed";
   p.parentPath = "/p.tvdk";
   gCalls.clear();
   EXPECT_EQ(gResult, Nfc_RuveDod_Create(&p, "/d.tvdk", nullptr, nullptr));
   // Neither the child create nor a close may follow, as there is no open parent, but the crypto
   // parameter is still freed.
   EXPECT_EQ((std::vector<uint32_t>{16, 63}), Slots()) << "a parent that fails to open";
}

TEST_F(NfcRuveDodTest, AsyncIsTheCodeByteOfTheErrorCodeSlot)
{
   // Static because a lambda without captures cannot reach an ordinary local. It is set to 0
   // before use so that a repeated run in the same process starts afresh.
   static int codeCalls;
   RuveDodWrapTable t = kTable;
   t.GetErrorCode = [](RuveDodError e) -> uint32_t {
      codeCalls++;
      return e & 0xFF;
   };
   NfcRuveDodBindTable(&t);
   codeCalls = 0;
   // Only the low byte counts: 0x1203 & 0xFF is 3 and is async, while 0x0301 gives 1 and is not,
   // despite the 3 in its upper byte. The count of 2 below shows one table call for each question.
   EXPECT_TRUE(Nfc_RuveDod_IsAsync(0x1203));
   EXPECT_FALSE(Nfc_RuveDod_IsAsync(0x0301));
   EXPECT_EQ(2, codeCalls);
}

TEST_F(NfcRuveDodTest, ShortErrorMapping)
{
   const struct {
      uint32_t code;
      NfcErrorCode nfc;
   } cases[] = {
       {RUVEDOD_SUCCESS, NFC_SUCCESS},
       {RUVEDOD_TOOBIGFORFS, NFC_NO_DISKSPACE},
       {RUVEDOD_NOSPACE, NFC_NO_DISKSPACE},
       {RUVEDOD_INVALIDDISK, NFC_NOT_VDISK},
       {RUVEDOD_NOTKRAVO, NFC_NOT_VDISK},
       {RUVEDOD_PERMISSIONS, NFC_NO_PERMISSION},
       {RUVEDOD_FILENOPERMISSION, NFC_NO_PERMISSION},
       {RUVEDOD_OPENPARENT, NFC_FILE_LOCKED},
       {RUVEDOD_FILENOTFOUND, NFC_FILE_MISSING},
       {RUVEDOD_FILEEXISTS, NFC_WOULD_OVERWRITE},
       {RUVEDOD_INVAL, NFC_RUVEDOD_ERROR},
       {RUVEDOD_ASYNC, NFC_RUVEDOD_ERROR},
   };
   for (const auto &c : cases) {
      // Bits above the low byte are set to show that the mapping ignores them, so even the success
      // row must still give NFC_SUCCESS. The last two rows stand for codes without a mapping of
      // their own, which end up as the general error.
      EXPECT_EQ(c.nfc, Nfc_RuveDodErrToNfcErr(c.code | 0x4200)) << c.code;
   }
}

// Keeps, in order, the records that begin with the error prefix. Calling rfind with position 0
// tests only the start of the text, so a line that has the prefix further in is left out.
std::vector<std::string> ErrorLines(Pendrix::Service::ScopedLogCapture &capture)
{
   std::vector<std::string> lines;
   for (const auto &r : capture->GetRecords()) {
      if (r.text.rfind("[NFC ERROR]", 0) == 0) {
         lines.push_back(r.text);
      }
   }
   return lines;
}

TEST_F(NfcRuveDodTest, FailureLinesAndTheAsyncRule)
{
   RuveDodWrapTable t = kTable;
   t.Read = [](DiskHandle, uint64_t, uint64_t, void *, RuveDodCallback, void *) {
      // The conversion fixes the lambda's return type as RuveDodError, so that it fits the table's
      // function pointer.
      return RuveDodError(RUVEDOD_ASYNC);
   };
   t.Open = [](const char *, uint32_t, void *, DiskHandle *) {
      return RuveDodError(RUVEDOD_FILENOTFOUND);
   };
   NfcRuveDodBindTable(&t);
   const int32_t previous = Nfc_SetLogLevel(NFC_LOG_ERROR);
   Pendrix::Service::ScopedLogCapture capture;
   uint8_t sector[512];
   const RuveDodCallback done = [](void *, RuveDodError) {};
   // The same ASYNC result is read in two ways. With a callback the read is pending and nothing is
   // logged; with a null callback nobody could learn of its completion, so it is logged as a
   // failure. The returned code is the same in both cases.
   EXPECT_EQ(RUVEDOD_ASYNC, Nfc_RuveDod_Read(kParent, 0, 1, sector, done, nullptr));
   EXPECT_TRUE(ErrorLines(capture).empty()) << "a queued read is in progress";
   EXPECT_EQ(RUVEDOD_ASYNC, Nfc_RuveDod_Read(kParent, 0, 1, sector, nullptr, nullptr));
   DiskHandle h = nullptr;
   EXPECT_EQ(RUVEDOD_FILENOTFOUND, Nfc_RuveDod_Open("/no.tvdk", 0, nullptr, &h));
   // Restored before the assertion on the line count, which would leave the test early and carry
   // the changed level into later tests.
   Nfc_SetLogLevel(previous);
   const std::vector<std::string> lines = ErrorLines(capture);
   ASSERT_EQ(2u, lines.size());
   EXPECT_EQ(std::string("[NFC ERROR]Nfc_RuveDod_Read: Failed while handling read request : ") +
                RuveDod_Err2String(RUVEDOD_ASYNC),
             lines[0]);
   EXPECT_EQ(std::string("[NFC ERROR]Nfc_RuveDod_Open: Failed to open /no.tvdk : ") +
                RuveDod_Err2String(RUVEDOD_FILENOTFOUND),
             lines[1]);
}

// Binding null selects the default table, so these calls reach the real library, which needs
// RuveDod_Init first. Only hosted flags are used, so the files can be made in an ordinary scratch
// directory.
TEST_F(NfcRuveDodTest, HostedCreatesMakeRealDisks)
{
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   NfcRuveDodBindTable(nullptr);
   GzaTest::ScratchDir dir("gza-nfc-ruvedod");
   const struct {
      uint32_t conv;
      // The number that Nfc_RuveDod_GetType reports for the disk, not a slot number: flags of 0 go
      // through slot 7 but read back as type 8.
      uint32_t nfcType;
   } cases[] = {
      {NFC_CONV_STREAM_OPTIMIZED, 23},
      {NFC_CONV_FLAT | NFC_CONV_MONOLITHIC, 3},
      {NFC_CONV_FLAT | NFC_CONV_THIN, 9},
      {NFC_CONV_MONOLITHIC, 2},
      {0, 8},
   };
   for (const auto &c : cases) {
      char name[32];
      // The flags in hex give each disk its own name, for example d0.tvdk for the last row.
      snprintf(name, sizeof name, "d%x.tvdk", c.conv);
      const std::string path = dir.File(name);
      const NfcFileOpenParams p = Params(c.conv);
      ASSERT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Create(&p, path.c_str(), nullptr, nullptr))
         << std::hex << c.conv;
      DiskHandle h = nullptr;
      // NOIO is enough, as only the type and sizes are read back. The capacity must again be 2048
      // sectors, now taken from a disk that was really written. The handle is closed before the
      // unlink.
      ASSERT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Open(path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &h));
      uint32_t type = 0;
      uint64_t capacity = 0, used = 0;
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_GetType(h, &type));
      EXPECT_EQ(c.nfcType, type) << std::hex << c.conv;
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_GetSizeInfo(h, &capacity, &used));
      EXPECT_EQ(2048u, capacity);
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Close(h));
      EXPECT_EQ(RUVEDOD_SUCCESS, Nfc_RuveDod_Unlink(path.c_str(), nullptr));
   }
   RuveDod_Exit();
}

} // namespace
