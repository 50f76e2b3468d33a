/*
 * Disk-library errors: composition, the converters, the texts of every code and the
 * automation-API table.
 */
#include "ruvedod/base/ruveDodError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "base/utilMem.h"
#include "file/fileIO.h"
#include "tools/testsupport/log_recorder.h"
#include "misc/text/msgfmtId.h"
#include "platform/platformError.h"
#include "ruvedod/base/yoxError.h"

namespace {

// An error packs a code in the low 8 bits and a detail in the 24 bits above. SNAPSHOT with detail
// 1 is (1 << 8) | 0x48 = 0x148, and an NBD detail of 0x1234567 loses its top digit to give
// 0x23456722. Each converter either maps a foreign error to a code of this library or keeps the
// foreign number as the detail.
TEST(RuveDodErrorTest, ComposesAndConverts)
{
   // Both values are computed while the table is built, so a converter that asserts stops the test
   // before the loop and its row is not named.
   struct Case {
      const char *what;
      RuveDodError got;
      RuveDodError expected;
   };
   // Some details are packed further. AIO manager and object library errors hold a kind in the low
   // 16 bits and a number above, so (112 << 16) | 2 is system error 112 and becomes
   // RUVEDOD_NOSPACE. System numbers sit 16 bits up (5 gives 0x50009) and FileIO numbers 12 bits
   // up (5 gives 0x5008). A plug-in detail keeps 16 bits, so 0x10000 leaves the bare code 0x3E,
   // which is still not success.
   const Case cases[] = {
      {"SUCCESS, 0", RuveDod_MakeError(RUVEDOD_SUCCESS, 0), 0},
      {"INVAL, 0", RuveDod_MakeError(RUVEDOD_INVAL, 0), 1},
      {"SNAPSHOT, 1", RuveDod_MakeError(RUVEDOD_SNAPSHOT, 1), 0x148},
      {"NBD keeps 24 detail bits", RuveDod_MakeError(RUVEDOD_NBD, 0x1234567), 0x23456722},
      {"IOMGR kind 0", RuveDod_MakeError(RUVEDOD_IOMGR, 0x70000), 0},
      {"IOMGR kind 11", RuveDod_MakeError(RUVEDOD_IOMGR, 11), RUVEDOD_RDONLY},
      {"IOMGR system 112", RuveDod_MakeErrorFromAIOMgr((112 << 16) | 2), RUVEDOD_NOSPACE},
      {"IOMGR FileIO 6", RuveDod_MakeErrorFromAIOMgr((6 << 16) | 3), RUVEDOD_FILENOTFOUND},
      {"IOMGR other kind", RuveDod_MakeErrorFromAIOMgr(0x5000A), 0x5000A07},
      {"FileIO 6", RuveDod_MakeErrorFromFileIO(6), RUVEDOD_FILENOTFOUND},
      {"FileIO 5", RuveDod_MakeErrorFromFileIO(5), 0x5008},
      {"FileIO 3", RuveDod_MakeErrorFromFileIO(3), RUVEDOD_FILEEXISTS},
      {"FileIO 7", RuveDod_MakeErrorFromFileIO(7), RUVEDOD_FILENOPERMISSION},
      {"FileIO 8", RuveDod_MakeErrorFromFileIO(8), RUVEDOD_NAMETOOLONG},
      {"FileIO 10", RuveDod_MakeErrorFromFileIO(10), RUVEDOD_NOSPACE},
      {"FileIO 11", RuveDod_MakeErrorFromFileIO(11), RUVEDOD_NOSPACE},
      {"FileIO 12", RuveDod_MakeErrorFromFileIO(12), 0xC008},
      {"system 0", RuveDod_MakeErrorFromSystem(0), 0},
      {"system 5", RuveDod_MakeErrorFromSystem(5), 0x50009},
      {"system 112", RuveDod_MakeErrorFromSystem(112), RUVEDOD_NOSPACE},
      {"system 2", RuveDod_MakeErrorFromSystem(2), RUVEDOD_FILENOTFOUND},
      {"system 4", RuveDod_MakeErrorFromSystem(4), RUVEDOD_TOOMANYOPENFILES},
      {"system 12", RuveDod_MakeErrorFromSystem(12), RUVEDOD_FILENOPERMISSION},
      {"system 80", RuveDod_MakeErrorFromSystem(80), RUVEDOD_FILEEXISTS},
      {"system 206", RuveDod_MakeErrorFromSystem(206), RUVEDOD_NAMETOOLONG},
      {"ObjLib 0x50001", RuveDod_MakeErrorFromObjLib(0x50001), 0x507},
      {"ObjLib FileIO", RuveDod_MakeErrorFromObjLib((7 << 16) | 2), RUVEDOD_FILENOPERMISSION},
      {"ObjLib OS", RuveDod_MakeErrorFromObjLib((5 << 16) | 4), 0x50009},
      {"ObjLib 21", RuveDod_MakeErrorFromObjLib(21), 0x148},
      {"ObjLib 11", RuveDod_MakeErrorFromObjLib(11), RUVEDOD_UNSUPPORTEDFEATURE},
      {"ObjLib 15", RuveDod_MakeErrorFromObjLib(15), RUVEDOD_ASYNC},
      {"ObjLib 28", RuveDod_MakeErrorFromObjLib(28), RUVEDOD_FILENOPERMISSION},
      {"ObjLib 5", RuveDod_MakeErrorFromObjLib(5), 0x54B},
      {"OBJLIB via MakeError", RuveDod_MakeError(RUVEDOD_OBJLIB, 9), RUVEDOD_INVAL},
      {"filter 0", RuveDod_MakeErrorFromFiltLib(0), 0},
      {"filter 3", RuveDod_MakeErrorFromFiltLib(3), RUVEDOD_INVAL},
      {"filter 10", RuveDod_MakeErrorFromFiltLib(10), RUVEDOD_UNSUPPORTEDFEATURE},
      {"filter 25", RuveDod_MakeErrorFromFiltLib(25), RUVEDOD_NOPERMISSION},
      {"filter 28", RuveDod_MakeErrorFromFiltLib(28), 0x1C4E},
      {"FILTLIB via MakeError", RuveDod_MakeError(RUVEDOD_FILTLIB, 18), RUVEDOD_BUSY},
      {"change tracker 0", RuveDod_MakeErrorFromChangeTracker(0), 0},
      {"change tracker 7", RuveDod_MakeErrorFromChangeTracker(7), 0x73C},
      {"plug-in 0", RuveDod_MakeErrorFromPlugin(0), 0},
      {"plug-in 0x10000", RuveDod_MakeErrorFromPlugin(0x10000), 0x3E},
      {"plug-in 16000", RuveDod_MakeErrorFromPlugin(16000), 0x3E803E},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.got, c.expected) << c.what;
   }
}

// FileIO error 2 says only that the operation failed, so the converter takes the cause from the
// last OS error. That value may already be 0, and converting it as it stands would report success
// for a failed call.
TEST(RuveDodErrorTest, GenericFileIOFailureNeverSucceeds)
{
   Platform_SetLastError(0);
   // With no OS error recorded, system number 0x45D is put in its place: (0x45D << 16) | 9 =
   // 0x45D0009.
   EXPECT_EQ(RuveDod_MakeErrorFromFileIO(2), 0x45D0009u);
   EXPECT_EQ(RuveDodMakeErrorFromLastOsError(), 0x45D0009u);
   Platform_SetLastError(5);
   EXPECT_EQ(RuveDod_MakeErrorFromFileIO(2), 0x50009u);
   EXPECT_EQ(RuveDodMakeErrorFromLastOsError(), 0x50009u);
   // The last-error path goes through the same mapping as RuveDod_MakeErrorFromSystem, so 112
   // becomes RUVEDOD_NOSPACE rather than a system error with a detail.
   Platform_SetLastError(112);
   EXPECT_EQ(RuveDodMakeErrorFromLastOsError(), RUVEDOD_NOSPACE);
   // The last error outlives this test, so it is cleared for whatever runs next.
   Platform_SetLastError(0);
}

// For these codes the text depends on the detail as well as on the code. 0x507 is code 7 with
// detail 5, and 0x48, 0x148 and 0x748 are one code with details 0, 1 and 7, the last of which has
// no text of its own and gets the invalid-error message.
TEST(RuveDodErrorTest, TextsOfForeignDetails)
{
   EXPECT_STREQ(RuveDod_Err2String(0x507), "Invalid IO manager type");
   EXPECT_STREQ(RuveDod_Err2String(0x3E803E), "One of the parameters supplied is invalid");
   EXPECT_STREQ(RuveDod_Err2String(0x3E), "The operation was successful");
   EXPECT_STREQ(RuveDod_Err2String(0x148),
                "The number of snapshots for this file has exceeded supported limits");
   EXPECT_STREQ(RuveDod_Err2String(0x48),
                "The number of snapshot levels has exceeded supported limits");
   EXPECT_STREQ(RuveDod_Err2String(0x748), "Invalid snapshot error");
   EXPECT_STREQ(RuveDod_Err2String(0x2C + (20 << 8)), "invalid V2IErr");
   EXPECT_STREQ(RuveDod_Err2String(0x2C + (12 << 8)),
                "A library function call on the third-party extent failed:");
   EXPECT_STREQ(RuveDod_Err2String(0x1C4E), "System error");
   EXPECT_STREQ(RuveDod_Err2String(0x122), "NBD_ERR_GENERIC");
   EXPECT_STREQ(RuveDod_Err2MsgString(0x1622), "@&!*@*@(msg.nbd.invalid)invalid NBD error code");
   EXPECT_STREQ(RuveDod_Err2String(0x50009), "Access is denied");
   // The detail in 0x5008 is 0x50. The FileIO number has to be shifted back down to 5 before its
   // message is looked up.
   EXPECT_STREQ(RuveDod_Err2MsgString(0x5008), FileIO_ErrorMessageWithId(FILEIO_EOF));
}

/*
 * Every code has a name and a text of its own; the codes whose text comes from another
 * library never answer with their row's placeholder, whatever their detail.
 */
TEST(RuveDodErrorTest, EveryCodeHasNameAndText)
{
   // Codes whose message is looked up from the detail. A code that gains such a lookup has to be
   // added here, or the pointer comparison in the else branch below fails for it.
   const uint32_t foreign[] = {RUVEDOD_IOMGR,      RUVEDOD_FILEIO,      RUVEDOD_SYSTEM,
                               RUVEDOD_CRYPTO,     RUVEDOD_KEYSAFE,     RUVEDOD_NBD,
                               RUVEDOD_THIRDPARTY, RUVEDOD_CHANGETRACK, RUVEDOD_PLUGIN,
                               RUVEDOD_SNAPSHOT,   RUVEDOD_OBJLIB,      RUVEDOD_FILTLIB};
   for (uint32_t code = 0; code < RUVEDOD_ERROR_COUNT; code++) {
      const RuveDodErrorRow &row = RuveDodErrorTable[code];
      ASSERT_NE(row.name, nullptr) << code;
      ASSERT_GT(strlen(row.name), 0u) << code;
      // A message is its identifier in brackets followed by the default text. Rebuilding it from
      // the row's name catches an identifier that no longer matches the name.
      EXPECT_EQ(std::string(row.msg), std::string("@&!*@*@(msg.ruvedod.") + row.name + ")" +
                                          MsgId_DefaultText(row.msg))
         << code;
      const bool isForeign = std::find(std::begin(foreign), std::end(foreign), code) !=
                             std::end(foreign);
      for (uint32_t detail : {0u, 1u, 2u, 5u}) {
         // A system number starts at bit 16, so a detail shifted by only 8 would land beneath it
         // and leave the number 0.
         const RuveDodError error = code | (detail << (code == RUVEDOD_SYSTEM ? 16 : 8));
         const char *msg = RuveDod_Err2MsgString(error);
         ASSERT_NE(msg, nullptr) << code;
         EXPECT_GT(strlen(RuveDod_Err2String(error)), 0u) << code;
         if (isForeign) {
            // This compares pointers, while the next check compares the texts, because a copy of
            // the placeholder at another address would pass here.
            EXPECT_NE(msg, row.msg) << row.name << " detail " << detail;
            EXPECT_STRNE(MsgId_DefaultText(msg), MsgId_DefaultText(row.msg)) << row.name;
         } else {
            // Pointer equality is intended: a code outside the foreign list returns its own row's
            // message whatever the detail is.
            EXPECT_EQ(msg, row.msg) << row.name;
         }
      }
   }
   EXPECT_STREQ(RuveDodErrorTable[RUVEDOD_X_FS].name, "X_FS");
   EXPECT_STREQ(RuveDod_Err2MsgString(RUVEDOD_INVAL),
                "@&!*@*@(msg.ruvedod.INVAL)One of the parameters supplied is invalid");
   // The detail 0x15 is ignored because this code has a fixed text.
   EXPECT_STREQ(RuveDod_Err2String(0x1500 | RUVEDOD_NOTSUPPORTED),
                "The specified feature is not supported by this version");
}

// A code past the table gets a fixed message instead of an out-of-range row, and each lookup
// writes one log line.
TEST(RuveDodErrorTest, CodeBeyondTableIsLoggedAndNamedInvalid)
{
   GzaTest::StartLogRecording();
   EXPECT_STREQ(RuveDod_Err2String(0x51), "Invalid Ruvedod error");
   EXPECT_STREQ(RuveDod_Err2MsgString(0xFF),
                "@&!*@*@(msg.ruvedod.invalid)Invalid Ruvedod error");
   GzaTest::StopLogRecording();
   const std::vector<std::string> lines =
      GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB_ERROR   : ");
   ASSERT_EQ(lines.size(), 2u);
   // The line names Err2MsgString although the call was RuveDod_Err2String, because the plain text
   // is obtained through the message lookup.
   EXPECT_EQ(lines[0], "RUVEDOD-LIB_ERROR   : Err2MsgString: invalid RuveDodError: 0x51\n");
}

// GoogleTest runs suites whose names end in DeathTest before the others, and EXPECT_DEATH runs its
// statement in a child process, so the stop does not end the test program.
TEST(RuveDodErrorDeathTest, FilterCodesBeyondTheTableStop)
{
   EXPECT_DEATH(RuveDod_MakeErrorFromFiltLib(34), "NOT_REACHED lib/ruvedod/base/ruveDodError:");
   // This error is composed by hand because the converter would already have stopped on 40. It
   // shows that the text lookup has a stop of its own.
   EXPECT_DEATH(RuveDod_Err2MsgString((40 << 8) | RUVEDOD_FILTLIB),
                "NOT_REACHED lib/public/filtlib_error:");
}

// The search walks the table until a code matches or the last row is reached, so the YOX_E_FAIL
// row doubles as the answer for unknown codes such as 12345.
TEST(YoxErrorTest, SearchTakesFirstRowAndEndsAtFail)
{
   EXPECT_STREQ(Yox_GetErrorMsgId(25), "@&!*@*@(msg.tolvaneErrMsgId.YOX_E_OBJECT_NOT_FOUND)The "
                                       "request refers to an object that does not exist");
   EXPECT_STREQ(Yox_GetErrorMsgId(12345), "@&!*@*@(msg.tolvaneErrMsgId.YOX_E_FAIL)Unknown error");
   // The cast reduces 65539 to 3 before the call, so both calls must return the same row's
   // pointer.
   EXPECT_EQ(Yox_GetErrorMsgId(static_cast<uint16_t>(65536 + 3)), Yox_GetErrorMsgId(3));
   EXPECT_STREQ(MsgId_DefaultText(Yox_GetErrorMsgId(3)), "One of the parameters was invalid");
   EXPECT_NE(strstr(Yox_GetErrorMsgId(25000), "YOX_E_REG_INCORRECT_VALUE_TYPE"), nullptr);
   EXPECT_STREQ(MsgId_DefaultText(Yox_GetErrorMsgId(25)),
                "The request refers to an object that does not exist");

   // The final row ends the search. A row added after it would not be found, and a row with code 1
   // placed earlier would be taken in its stead.
   const YoxErrorRow &last = YoxErrorTable[YoxErrorTableRowCount - 1];
   EXPECT_EQ(last.code, 1u);
   EXPECT_STREQ(last.name, "YOX_E_FAIL");
   for (uint32_t i = 0; i + 1 < YoxErrorTableRowCount; i++) {
      EXPECT_NE(YoxErrorTable[i].code, 1u) << YoxErrorTable[i].name;
      // rfind with position 0 matches only at the start of the string, which makes this a prefix
      // check.
      EXPECT_EQ(std::string(YoxErrorTable[i].msg).rfind(
                   std::string("@&!*@*@(msg.tolvaneErrMsgId.") + YoxErrorTable[i].name + ")", 0),
                0u);
   }
}

// Equal pointers on the second call show that the text is kept and handed out again, so a caller
// must not free it.
TEST(YoxErrorTest, LocalizedTextIsKeptOnce)
{
   const char *first = Yox_GetErrorText(16001);
   EXPECT_STREQ(first, "The disk library has not been initialized");
   EXPECT_EQ(Yox_GetErrorText(16001), first);
   EXPECT_STREQ(Yox_GetErrorText(54321), "Unknown error");
}

// Setting a name copies it and replaces the one held before. Taking it passes ownership to the
// caller, who frees it with Mem_Free, and leaves nothing behind, so a second take returns null.
TEST(RuveDodErrorTest, ErrorFileNameKeepsTheLastCopy)
{
   char name[] = "/d/disk-flat.tvdk";
   RuveDod_SetErrorFileName("/d/first.tvdk");
   RuveDod_SetErrorFileName(name);
   // Changing the caller's buffer after the call would show through if only the pointer had been
   // kept.
   name[0] = 'X';
   char *kept = RuveDod_TakeErrorFileName();
   ASSERT_NE(kept, nullptr);
   EXPECT_STREQ(kept, "/d/disk-flat.tvdk");
   Mem_Free(kept);
   EXPECT_EQ(RuveDod_TakeErrorFileName(), nullptr);
   RuveDod_SetErrorFileName("/d/other.tvdk");
   // Setting null discards the held name.
   RuveDod_SetErrorFileName(nullptr);
   EXPECT_EQ(RuveDod_TakeErrorFileName(), nullptr);
}

} // namespace
