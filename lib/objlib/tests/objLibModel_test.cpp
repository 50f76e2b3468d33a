/*
 * Object library model: the error converters and texts as one table, the registry's queries
 * before and after a counted initialisation, and handle ids with their wrap.
 */
#include "objlib/objLibError.h"
#include "objlib/objLibRegistry.h"

#include "objlib/tests/support/objLibTestSupport.h"
#include "misc/text/err.h"
#include "platform/platformError.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using objlibtest::Logged;

// Each test runs between one ObjLib_Init and one ObjLib_Exit, with log recording switched on
// before the first and off after the second, so lines logged by either call can be seen as well.
// The tests then compare converters, name and path lookups, class queries and the handle table
// with literal values, mostly as tables walked row by row. They share process-wide state: the
// platform's last error, the recorded log and the count of initialisations. A test that lowers
// that count has to raise it again before TearDown.
class ObjLibModel : public ::testing::Test {
protected:
   void SetUp() override {
      objlibtest::StartRecording();
      ObjLib_Init();
   }
   void TearDown() override {
      ObjLib_Exit();
      objlibtest::StopRecording();
   }
};

TEST_F(ObjLibModel, ErrorConverters) {
   struct Case {
      const char *what;
      uint32_t lastError;
      // A plain function pointer is enough here: the lambdas capture nothing, so those that fix
      // the first argument of ObjLib_MakeError share the column with ObjLib_ErrorFromAIOMgr
      // itself.
      ObjLibError (*make)(uint64_t);
      uint64_t in;
      ObjLibError want;
   };
   // The expected values carry the detail above bit 16 and the kind below it: kind 4 with detail 5
   // gives 0x50004. Two results drop the detail: a zero system error becomes plain 0, and system
   // error 38 becomes the end-of-file code 5. AIO manager input is packed alike but numbered
   // differently, so 0x40003 (kind 3, detail 4) turns into 0x40002.
   const Case cases[] = {
      {"os 5", 0, [](uint64_t d) { return ObjLib_MakeError(4, d); }, 5, 0x50004},
      {"os 0", 0, [](uint64_t d) { return ObjLib_MakeError(4, d); }, 0, 0},
      {"os eof", 0, [](uint64_t d) { return ObjLib_MakeError(4, d); }, 38, 5},
      {"uninit", 0, [](uint64_t d) { return ObjLib_MakeError(13, d); }, 0, 13},
      {"detail", 0, [](uint64_t d) { return ObjLib_MakeError(8, d); }, 7, 0x70008},
      {"fileio generic, no last error", 0,
       [](uint64_t d) { return ObjLib_FileIOResultToError(static_cast<uint32_t>(d)); }, 2,
       0x45D0004},
      {"fileio generic, last error eof", 38,
       [](uint64_t d) { return ObjLib_FileIOResultToError(static_cast<uint32_t>(d)); }, 2, 5},
      {"fileio generic, last error 5", 5,
       [](uint64_t d) { return ObjLib_MakeError(2, d); }, 2, 0x50004},
      {"fileio eof", 0, [](uint64_t d) { return ObjLib_MakeError(2, d); }, 5, 5},
      {"fileio lock", 0, [](uint64_t d) { return ObjLib_MakeError(2, d); }, 4, 0x40002},
      {"aiomgr success", 0, ObjLib_ErrorFromAIOMgr, 0, 0},
      {"aiomgr system", 0, ObjLib_ErrorFromAIOMgr, 0x20002, 0x20004},
      {"aiomgr system eof", 0, ObjLib_ErrorFromAIOMgr, 0x260002, 5},
      {"aiomgr fileio lock", 0, ObjLib_ErrorFromAIOMgr, 0x40003, 0x40002},
      {"aiomgr eof", 0, ObjLib_ErrorFromAIOMgr, 9, 5},
      {"aiomgr unsupported", 0, ObjLib_ErrorFromAIOMgr, 14, 11},
      {"aiomgr queued", 0, ObjLib_ErrorFromAIOMgr, 1, OBJLIB_QUEUED},
      {"aiomgr unknown manager", 0, [](uint64_t d) { return ObjLib_MakeError(1, d); }, 5,
       0x50001},
   };
   for (const Case &c : cases) {
      // Set before every row because the generic FileIO result 2 is resolved through the last
      // error: with 0 it gives 0x45D0004, with 38 it gives 5, and with 5 it gives 0x50004. A value
      // left by an earlier row would change the answer.
      Platform_SetLastError(c.lastError);
      EXPECT_EQ(c.make(c.in), c.want) << c.what;
   }
   Platform_SetLastError(0);
}

TEST_F(ObjLibModel, ErrorTextsInBothForms) {
   struct Case {
      ObjLibError error;
      const char *cut;
   };
   // The table keeps only the c_str() pointer, so this string must outlive the loop. Asking the
   // platform for the text keeps the 0x20004 row independent of the system's wording.
   const std::string os2 = Err_ErrorString(2);
   const Case cases[] = {
      {0, "Success"},
      {9, "One of the parameters supplied is invalid"},
      {13, "Object library has not been initialized"},
      {OBJLIB_QUEUED, "Command completes asynchronously"},
      {0x50001, "Invalid IO manager type"},
      {0x20004, os2.c_str()},
      {0x110003, "Encryption operation failed."}, /* "encfile" texts its own kind */
      {20, "Invalid object library error"}, /* no row */
      {15, "Invalid object library error"},
      {200, "Invalid object library error"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(ObjLib_ErrorMessage(c.error), c.cut) << std::hex << c.error;
   }
   // The form with an id puts a marker and the message id in front of the same text that the plain
   // form returns.
   EXPECT_STREQ(ObjLib_ErrorMessageWithId(9),
                "@&!*@*@(msg.objlib.invalid)One of the parameters supplied is invalid");
   EXPECT_STREQ(ObjLib_ErrorMessageWithId(0x110003),
                "@&!*@*@(msg.encfile.crypto)Encryption operation failed.");
   // A code without a row still gets an id, so callers receive a well-formed message for unknown
   // numbers too.
   EXPECT_STREQ(ObjLib_ErrorMessageWithId(20),
                "@&!*@*@(msg.objlib.unknown)Invalid object library error");
   // Extracting the code does not depend on the text table: 40 comes back unchanged.
   EXPECT_EQ(ObjLib_GetErrorCode(3), 3);
   EXPECT_EQ(ObjLib_GetErrorCode(40), 40);
}

TEST_F(ObjLibModel, TypesNamesAndPaths) {
   // Indexed by type number. The null entries at 0 and 8 sit just outside the valid range 1 to 7,
   // so the loop checks both bounds.
   const char *names[] = {nullptr, "file", "dreen", "nebb", "encfile", "vesk", "pmem", "encobj",
                          nullptr};
   for (int32_t type = 0; type <= 8; type++) {
      EXPECT_EQ(ObjLib_IsValidObjType(type), type >= 1 && type <= 7) << type;
      const char *name = ObjLib_GetBackendName(type);
      if (names[type] == nullptr) {
         EXPECT_EQ(name, nullptr) << type;
      } else {
         EXPECT_STREQ(name, names[type]) << type;
      }
      // A valid type with a name may still lack operations: 2, 3, 5 and 6 do here, as this fixture
      // installs no test back-end for "dreen".
      const bool served = type == 1 || type == 4 || type == 7;
      EXPECT_EQ(ObjLib_GetBackendOps(type) != nullptr, served) << type;
   }
   struct Path {
      const char *path;
      ObjLibObjType type;
   };
   const Path paths[] = {
      {"dreen://vol/obj", 2}, {"nebb://x", 3},   {"encfile://x", 4}, {"vesk://", 5},
      {"pmem://a", 6},        {"encobj://k", 7}, {"file://x", 1},    {"/tmp/disk.tvdk", 1},
      {"DREEN://x", 1},       {"dreen:/x", 1},   {"", 1},
   };
   for (const Path &p : paths) {
      EXPECT_EQ(ObjLibTypeFromPath(p.path), p.type) << p.path;
   }
   // Unlike the path lookup, the name lookup ignores case.
   EXPECT_EQ(ObjLibTypeFromName("ENCFILE"), 4);
   EXPECT_EQ(ObjLibTypeFromName("dreen"), -1); /* a name without a back-end */
   EXPECT_EQ(ObjLibTypeFromName(nullptr), -1);
   // The URI is allocated for the caller, who releases it with free().
   char *uri = ObjLibBEMakeURI("encobj");
   EXPECT_STREQ(uri, "encobj://");
   free(uri);
}

TEST_F(ObjLibModel, CapabilitiesAndClasses) {
   EXPECT_TRUE(ObjLib_IsCapabilitySupported(1, "smpftcapable"));
   EXPECT_TRUE(ObjLib_IsCapabilitySupported(4, "NAMESPACEFILENEEDED"));
   EXPECT_FALSE(ObjLib_IsCapabilitySupported(1, "snapshotPrepare"));
   EXPECT_TRUE(ObjLib_IsCapabilitySupported(7, "snapshotPrepare"));
   // Type 2 is valid but has no back-end, so the answer is a silent false. The empty-log check
   // must come before the query on type 8, which is out of range and logs a line.
   EXPECT_FALSE(ObjLib_IsCapabilitySupported(2, "SMPFTCapable"));
   EXPECT_TRUE(Logged().empty());
   EXPECT_FALSE(ObjLib_IsCapabilitySupported(8, "SMPFTCapable"));
   ASSERT_EQ(Logged().size(), 1u);
   EXPECT_EQ(Logged()[0], "OBJLIB-LIB: ObjLib_IsCapabilitySupported: Querying capability "
                        "'SMPFTCapable' on invalid object type 8.\n");

   EXPECT_STREQ(ObjLib_ClassName(4), "swap");
   EXPECT_STREQ(ObjLib_ClassName(10), "Invalid");
   EXPECT_EQ(ObjLib_ClassIndex("swap"), 4u);
   // Class names match by exact case, and an unknown name gives index 0.
   EXPECT_EQ(ObjLib_ClassIndex("SWAP"), 0u);
   EXPECT_EQ(ObjLib_ClassIndex(ObjLib_ClassName(5)), 5u);
   EXPECT_TRUE(ObjLibIsClassSupported(5, 1));
   EXPECT_FALSE(ObjLibIsClassSupported(5, 0));
}

TEST_F(ObjLibModel, InitialisationIsCountedAndQueriesAnswerBeforeIt) {
   // SetUp brought the count to 1, so this makes 2. The first Exit leaves 1 and the library up;
   // the second reaches 0 and takes it down.
   ObjLib_Init();
   ObjLib_Exit();
   EXPECT_TRUE(ObjLib_IsInitialized());
   ObjLib_Exit();
   EXPECT_FALSE(ObjLib_IsInitialized());

   EXPECT_FALSE(ObjLib_IsCapabilitySupported(1, "SMPFTCapable"));
   ASSERT_EQ(Logged().size(), 1u);
   EXPECT_EQ(Logged()[0], "OBJLIB-LIB: ObjLib_IsCapabilitySupported: Querying capability "
                        "'SMPFTCapable' without initializing objLib.\n");
   EXPECT_STREQ(ObjLib_ClassName(4), "Invalid");
   EXPECT_EQ(ObjLib_ClassIndex("swap"), 0u);
   EXPECT_FALSE(ObjLibIsClassSupported(5, 1));
   EXPECT_EQ(ObjLibTypeFromPath("dreen://x"), 1);
   EXPECT_EQ(ObjLibGetHandleRef(1), nullptr);
   EXPECT_EQ(ObjLibAddHandle(nullptr), 0u);
   // Were the count to drop to -1 here, the following Init would only bring it back to 0.
   ObjLib_Exit(); /* below zero does nothing */
   ObjLib_Init(); /* for TearDown */
}

TEST_F(ObjLibModel, HandleIdsAndReferences) {
   // The table hands back these very addresses, so the stack records must be removed again before
   // the test returns.
   ObjLibHandleRecord a{}, b{}, c{}, d{};
   const uint32_t first = ObjLibAddHandle(&a);
   const uint32_t second = ObjLibAddHandle(&b);
   EXPECT_EQ(first, 1u);
   EXPECT_EQ(second, 2u);

   ASSERT_EQ(ObjLibGetHandleRef(second), &b);
   // Adding a handle takes no reference; the count goes from 0 to 1 only through the lookup, and
   // each successful lookup needs its own release.
   EXPECT_EQ(b.refCount, 1u);
   ObjLibReleaseHandleRef(&b);
   EXPECT_EQ(b.refCount, 0u);

   /* Past 2^31 - 1 the ids start at 1 again and step over the live 1 and 2. */
   ObjLibSetLastHandleId(0x7FFFFFFE);
   EXPECT_EQ(ObjLibAddHandle(&c), 0x7FFFFFFFu);
   EXPECT_EQ(ObjLibAddHandle(&d), 3u);
   // After the wrap each id must still lead to its own record. The assertion comes first so that a
   // wrong or null result is never followed by a release.
   for (auto [id, record] : {std::pair{1u, &a}, {2u, &b}, {0x7FFFFFFFu, &c}, {3u, &d}}) {
      ASSERT_EQ(ObjLibGetHandleRef(id), record) << id;
      ObjLibReleaseHandleRef(record);
   }

   // Removal returns the record once; afterwards both a lookup and a second removal of the same id
   // give null.
   EXPECT_EQ(ObjLibRemoveHandle(first), &a);
   EXPECT_EQ(ObjLibGetHandleRef(first), nullptr);
   EXPECT_EQ(ObjLibRemoveHandle(first), nullptr);
   for (uint32_t id : {2u, 0x7FFFFFFFu, 3u}) {
      EXPECT_NE(ObjLibRemoveHandle(id), nullptr);
   }
}

} // namespace
