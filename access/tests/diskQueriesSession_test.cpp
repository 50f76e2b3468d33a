/*
 * The disk queries of the exported functions on real sessions against zylsim: a virtual
 * machine's disks (plain, first-version flat, encrypted, with and without changed areas, at a
 * snapshot), the error arguments and the entry lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "GrixZylAccess.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/zylsim_process.h"
#include "access/tests/diskInventory.h"
#include "access/tests/libraryInit.h"

namespace {

using namespace AccessTest;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// This name and password must match the users entry of kDiskInventory, as every session here logs
// in with them.
constexpr char kAdmin[] = "administrator@zyl.local";
constexpr char kAdminPassword[] = "demo-only-Pass1";

/* The code and text of an error record, which it frees; code 0 for none. */
struct Failure {
   uint64_t code = 0;
   std::string message;
   // Lets one EXPECT_EQ check code and text together.
   bool operator==(const Failure &other) const = default;
};

// Prints a failure as the code followed by the quoted text, so kNone reads as 0 "".
void PrintTo(const Failure &f, std::ostream *os)
{
   *os << f.code << " \"" << f.message << "\"";
}

// Copies code and text out before freeing the record. The pointer comes in by value, so the
// caller's variable still holds the freed address afterwards: call this once per export call, and
// let the next call overwrite the variable before it is used again.
Failure Take(GrixZylAccess_ErrorRecord *error)
{
   Failure failure;
   if (error != nullptr) {
      failure.code = GrixZylAccess_GetYoxError(error);
      failure.message = GrixZylAccess_GetErrorMessage(error);
      GrixZylAccess_FreeError(error);
   }
   return failure;
}

// What Take gives for a null record. Comparing with it shows that a call stored no error at all.
const Failure kNone{};

// One simulator serves the whole suite, while sessions belong to a single test. Session() collects
// them and TearDown stops them, also when an ASSERT has ended the test early, so none outlives the
// simulator that TearDownTestSuite deletes.
class DiskQueryTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      InitLibraryOnce();
      sim = StartZylsim(kDiskInventory);
   }
   static void TearDownTestSuite()
   {
      delete sim;
      sim = nullptr;
   }

   void SetUp() override
   {
      // Reset comes before Mark, so that the mark is counted on the request log as Reset leaves
      // it.
      sim->Reset();
      Mark();
   }
   void TearDown() override
   {
      for (GrixZylAccess_Session *session : mSessions) {
         GrixZylAccess_StopSession(session);
      }
   }

   // Remembers the length of the request log, which is the index of the next request. With 12
   // requests logged, Arguments starts reading at all[12] and Ops covers the same range.
   void Mark() { mFirstRequest = sim->Requests().size(); }
   std::vector<std::string> Ops() const { return sim->OperationsSince(mFirstRequest); }
   /* The logged arguments of the requests of that operation since the mark. */
   std::vector<std::string> Arguments(const std::string &operation) const
   {
      std::vector<std::string> seen;
      std::vector<GzaTest::ZylsimRequest> all = sim->Requests();
      for (size_t i = mFirstRequest; i < all.size(); i++) {
         if (all[i].operation == operation) {
            seen.push_back(all[i].arguments);
         }
      }
      return seen;
   }

   /* A session on the virtual machine vmSpec names, stopped by the fixture. */
   GrixZylAccess_Session *Session(const char *vmSpec = "moref=vm-42",
                                  const char *snapshot = nullptr)
   {
      // Value-initialised, so the fields not set below are zero or null instead of indeterminate.
      GrixZylAccess_ConnectParams params{};
      params.vmSpec = vmSpec;
      params.serverName = "127.0.0.1";
      params.thumbprint = sim->Thumbprint().c_str();
      params.credType = GRIXZYLACCESS_CRED_USER_PASSWORD;
      params.creds.userPassword.userName = kAdmin;
      params.creds.userPassword.password = kAdminPassword;
      params.port = static_cast<uint32_t>(sim->Port());
      params.spec.specType = YOXRUVEDOD_SPEC_VM;
      GrixZylAccess_ErrorRecord *error = nullptr;
      GrixZylAccess_Session *session = GrixZylAccess_StartSession(&params, snapshot, &error);
      // An ASSERT cannot be used in a function that returns a value. A failed start is recorded
      // here and the null session is returned, which is why the tests check it with ASSERT_NE
      // before going on.
      EXPECT_EQ(Take(error), kNone);
      if (session != nullptr) {
         mSessions.push_back(session);
      }
      // Moves the mark past the requests of the connection itself, so Ops() and Arguments() see
      // just what the queries of the test send.
      Mark();
      return session;
   }

   static GzaTest::ZylsimProcess *sim;
   size_t mFirstRequest = 0;
   std::vector<GrixZylAccess_Session *> mSessions;
};

GzaTest::ZylsimProcess *DiskQueryTest::sim = nullptr;

// Turns the C result into a string and fills failure afresh on each call. "<null>" stands for a
// null result, which keeps it apart from an empty text. The copy is made before the name is freed,
// and a null name goes to the free function too.
std::string FileName(GrixZylAccess_Session *session, const char *path, Failure &failure)
{
   GrixZylAccess_ErrorRecord *error = nullptr;
   char *name = GrixZylAccess_GetFileName(session, path, &error);
   failure = Take(error);
   std::string text = name != nullptr ? name : "<null>";
   GrixZylAccess_FreeFileName(name);
   return text;
}

// Works like FileName, with the snapshot passed through as given: null means the call names none.
std::string ChangeId(GrixZylAccess_Session *session, const char *snapshot, const char *path,
                     Failure &failure)
{
   GrixZylAccess_ErrorRecord *error = nullptr;
   char *id = GrixZylAccess_GetChangeId(session, snapshot, path, &error);
   failure = Take(error);
   std::string text = id != nullptr ? id : "<null>";
   GrixZylAccess_FreeChangeId(id);
   return text;
}

TEST_F(DiskQueryTest, FileNameOfAKnownDiskAndRefusalOfAnUnknownOne)
{
   GrixZylAccess_Session *session = Session();
   ASSERT_NE(session, nullptr);
   Failure failure;
   EXPECT_EQ(FileName(session, kSparse, failure), kSparse);
   EXPECT_EQ(failure, kNone);
   // Session() set the mark before this first query, so these are the operations that the first
   // query needed to get ready.
   const std::vector<std::string> construction = Ops();

   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(FileName(session, kUnknown, failure), "<null>");
   // The record leaves the path out; the log line checked next is where the failing disk is named.
   EXPECT_EQ(failure, (Failure{YOX_E_FAIL, "Cannot create disk spec for disk."}));
   EXPECT_THAT(capture->GetLines(),
               Contains(std::string("GrixZylAccess::SessionHandle::GetFileName: Cannot create "
                                    "disk spec for disk ") +
                        kUnknown + "."));
   /* Later queries make no construction request again. */
   Mark();
   FileName(session, kSparse, failure);
   FileName(session, kFlatV1, failure);
   // Both queries are checked against each operation of the first one, so one repeated request is
   // enough to fail.
   for (const std::string &op : construction) {
      EXPECT_THAT(Ops(), Not(Contains(op))) << testing::PrintToString(construction);
   }
}

TEST_F(DiskQueryTest, MachineIdWithoutItsKeyIsRefusedOnEveryQuery)
{
   // The session starts without an error although "moref=" is missing; the refusal comes with the
   // queries. It is repeated on each of them, so a first failure does not leave a half-built state
   // that later calls would use.
   GrixZylAccess_Session *session = Session("vm-42");
   ASSERT_NE(session, nullptr);
   const Failure refused{YOX_E_FAIL, "Invalid VM MoRef: vm-42"};
   Failure failure;
   GrixZylAccess_ErrorRecord *error = nullptr;
   FileName(session, kSparse, failure);
   EXPECT_EQ(failure, refused);
   ChangeId(session, nullptr, kSparse, failure);
   EXPECT_EQ(failure, refused);
   EXPECT_EQ(GrixZylAccess_IsDiskEncrypted(session, kSparse, &error), 0);
   EXPECT_EQ(Take(error), refused);
   EXPECT_EQ(GrixZylAccess_GetNfcTicket(session, kSparse, 1, &error), nullptr);
   EXPECT_EQ(Take(error), refused);
   EXPECT_EQ(GrixZylAccess_GetChangedDiskAreas(session, nullptr, kSparse, "*", 0, &error),
             nullptr);
   EXPECT_EQ(Take(error), refused);
   // This export returns nothing, so the record is the sole sign of the refusal.
   GrixZylAccess_HandleDiskCryptoKey(session, 0, kSparse, "", "", "", &error);
   EXPECT_EQ(Take(error), refused);
}

/* A null snapshot leaves the controller's, which is the session's; a named one wins. */
TEST_F(DiskQueryTest, ChangeIdAtTheSessionsOrTheCallsSnapshot)
{
   GrixZylAccess_Session *current = Session();
   ASSERT_NE(current, nullptr);
   Failure failure;
   EXPECT_EQ(ChangeId(current, nullptr, kSparse, failure), "cid-sparse/2");
   EXPECT_EQ(failure, kNone);
   EXPECT_EQ(ChangeId(current, "", kSparse, failure), "cid-sparse/2");
   // The flat file is the parent of disk 2000 in the current machine and its own backing in
   // snapshot-101, so it is found by naming the snapshot in the call.
   EXPECT_EQ(ChangeId(current, "snapshot-101", kFlat, failure), "cid-flat/1");
   EXPECT_EQ(failure, kNone);
   /* A first-version flat disk has no change id: the empty text, not null. */
   EXPECT_EQ(ChangeId(current, nullptr, kFlatV1, failure), "");
   EXPECT_EQ(failure, kNone);

   // The same disk and change id as above, reached the other way: the snapshot is given when the
   // session starts and the query passes null.
   GrixZylAccess_Session *atSnapshot = Session("moref=vm-42", "snapshot-101");
   ASSERT_NE(atSnapshot, nullptr);
   EXPECT_EQ(ChangeId(atSnapshot, nullptr, kFlat, failure), "cid-flat/1");
   EXPECT_EQ(failure, kNone);
}

TEST_F(DiskQueryTest, ChangedAreasAsOneWholeRecord)
{
   GrixZylAccess_Session *session = Session();
   ASSERT_NE(session, nullptr);
   GrixZylAccess_ErrorRecord *error = nullptr;
   GrixZylAccess_ChangedDiskAreas *areas =
      GrixZylAccess_GetChangedDiskAreas(session, nullptr, kSparse, "*", 0, &error);
   EXPECT_EQ(Take(error), kNone);
   ASSERT_NE(areas, nullptr);
   EXPECT_EQ(areas->startOffset, 0u);
   // The end offset is the capacity of disk 2000, 1 GiB or 1073741824 bytes, and not the end of
   // the last changed area, which is 1048576 + 4096 = 1052672.
   EXPECT_EQ(areas->endOffset, 1073741824u);
   // Has to be an ASSERT, since the next lines index the array and would read past its end if
   // fewer areas came back.
   ASSERT_EQ(areas->numAreas, 2);
   EXPECT_EQ(areas->areas[0].start, 0u);
   EXPECT_EQ(areas->areas[0].length, 65536u);
   EXPECT_EQ(areas->areas[1].start, 1048576u);
   EXPECT_EQ(areas->areas[1].length, 4096u);
   GrixZylAccess_FreeChangedDiskAreas(areas);
   /* No snapshot argument for the disk as it is now. */
   std::vector<std::string> sent = Arguments("QueryChangedDiskAreas");
   // Both areas came from a single request, so the answer was not pieced together from several.
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_THAT(sent[0], Not(HasSubstr("snapshot")));

   // Without a new mark the request of the first query would be counted again and the size below
   // would be 2.
   Mark();
   areas = GrixZylAccess_GetChangedDiskAreas(session, "snapshot-101", kFlat, "*", 0, &error);
   EXPECT_EQ(Take(error), kNone);
   ASSERT_NE(areas, nullptr);
   ASSERT_EQ(areas->numAreas, 1);
   // The snapshot has an area list of its own: one area at 4096, where the current disk has areas
   // at 0 and 1048576.
   EXPECT_EQ(areas->areas[0].start, 4096u);
   GrixZylAccess_FreeChangedDiskAreas(areas);
   sent = Arguments("QueryChangedDiskAreas");
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_THAT(sent[0], HasSubstr("snapshot=Vm.Snapshot:snapshot-101"));

   Pendrix::Service::ScopedLogCapture capture;
   // A disk without changes gives null and no error. Callers therefore have to look at the error
   // argument to tell "nothing changed" from a failed query.
   EXPECT_EQ(GrixZylAccess_GetChangedDiskAreas(session, nullptr, kEmpty, "*", 0, &error),
             nullptr);
   EXPECT_EQ(Take(error), kNone);
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_EQ(std::count(lines.begin(), lines.end(), "No Disk changed area."), 1)
      << testing::PrintToString(lines);
}

TEST_F(DiskQueryTest, EncryptionAndTheKeyActionsOfEachDisk)
{
   GrixZylAccess_Session *session = Session();
   ASSERT_NE(session, nullptr);
   GrixZylAccess_ErrorRecord *error = nullptr;
   EXPECT_EQ(GrixZylAccess_IsDiskEncrypted(session, kSparse, &error), 0);
   EXPECT_EQ(Take(error), kNone);
   EXPECT_EQ(GrixZylAccess_IsDiskEncrypted(session, kSecret, &error), 1);
   EXPECT_EQ(Take(error), kNone);

   {
      // The inner scope ends this capture before the next one begins, so each holds the lines of
      // its own call.
      Pendrix::Service::ScopedLogCapture capture;
      // Action 7 and the null key arguments do no harm here, because an unencrypted disk ends the
      // call before the action is looked at. The same 7 on the encrypted disk below is refused.
      GrixZylAccess_HandleDiskCryptoKey(session, 7, kSparse, nullptr, nullptr, nullptr, &error);
      EXPECT_EQ(Take(error), kNone);
      bool found = false;
      for (const auto &record : capture->GetRecords()) {
         if (record.text == std::string("GrixZylAccess::SessionHandle::HandleDiskCryptoKey: "
                                        "Disk '") +
                               kSparse + "' is not encrypted. No need to handle disk crypto key.") {
            // The text alone is not enough: a matching line at another level leaves found false.
            found = record.level == 5;
         }
      }
      EXPECT_TRUE(found);
   }
   Pendrix::Service::ScopedLogCapture capture;
   GrixZylAccess_HandleDiskCryptoKey(session, 7, kSecret, "", "", "tag", &error);
   EXPECT_EQ(Take(error), (Failure{YOX_E_INVALID_ARG, "Unknown crypto key action."}));
   EXPECT_THAT(capture->GetLines(),
               Contains("GrixZylAccess::SessionHandle::HandleDiskCryptoKey: Unknown crypto key "
                        "action."));
}

/* ---- The error arguments and the entry lines ---- */

struct SessionCallCase {
   const char *name;
   /* Calls the export with the error argument; true when the result is null or false. */
   std::function<bool(GrixZylAccess_Session *, const char *, GrixZylAccess_ErrorRecord **)>
      call;
   /* The entry line with %s for the disk path, or empty for the functions without one. */
   std::string entryLine;
};

// The exports that take a session and a disk path, brought to one signature so that the tests
// below can loop over them. A new entry is covered by both the unknown-disk and the null-path
// test.
const SessionCallCase kSessionCalls[] = {
   {"GetNfcTicket",
    [](GrixZylAccess_Session *s, const char *path, GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetNfcTicket(s, path, 1, e) == nullptr;
    },
    "GrixZylAccess_GetNfcTicket: Get NFC ticket for %s."},
   {"GetChangedDiskAreas",
    [](GrixZylAccess_Session *s, const char *path, GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetChangedDiskAreas(s, nullptr, path, "*", 0, e) == nullptr;
    },
    ""},
   {"GetChangeId",
    [](GrixZylAccess_Session *s, const char *path, GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetChangeId(s, nullptr, path, e) == nullptr;
    },
    ""},
   {"GetFileName",
    [](GrixZylAccess_Session *s, const char *path, GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetFileName(s, path, e) == nullptr;
    },
    "GrixZylAccess_GetFileName: Get file name for %s."},
   {"IsDiskEncrypted",
    [](GrixZylAccess_Session *s, const char *path, GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_IsDiskEncrypted(s, path, e) == 0;
    },
    ""},
   {"HandleDiskCryptoKey",
    [](GrixZylAccess_Session *s, const char *path, GrixZylAccess_ErrorRecord **e) {
       GrixZylAccess_HandleDiskCryptoKey(s, 0, path, "hyx01", "aa:bb", "tag", e);
       // The export returns void, so there is no result to judge; the loops learn of its failure
       // from the record alone.
       return true;
    },
    "GrixZylAccess_HandleDiskCryptoKey: Handle the key of disk %s."},
};

// Puts the path in place of %s. For GetFileName and kUnknown this gives
// "GrixZylAccess_GetFileName: Get file name for [my ds] web01/none.tvdk."
std::string EntryLine(const SessionCallCase &c, const char *path)
{
   std::string line = c.entryLine;
   const size_t at = line.find("%s");
   // A line without %s is returned unchanged; replace with npos as its position would throw
   // std::out_of_range.
   return at == std::string::npos ? line : line.replace(at, 2, path);
}

TEST_F(DiskQueryTest, UnknownDiskFailsWithItsRecordAfterTheEntryLine)
{
   GrixZylAccess_Session *session = Session();
   ASSERT_NE(session, nullptr);
   for (const SessionCallCase &c : kSessionCalls) {
      SCOPED_TRACE(c.name);
      // A new capture for each case, so that lines[0] is the first line of this call and not of an
      // earlier one.
      Pendrix::Service::ScopedLogCapture capture;
      GrixZylAccess_ErrorRecord *error = nullptr;
      EXPECT_TRUE(c.call(session, kUnknown, &error));
      EXPECT_EQ(Take(error), (Failure{YOX_E_FAIL, "Cannot create disk spec for disk."}));
      std::vector<std::string> lines = capture->GetLines();
      ASSERT_FALSE(lines.empty());
      if (c.entryLine.empty()) {
         // The underscore matters: lines of the session class begin with "GrixZylAccess::" and may
         // come first, while a line of the export itself would begin with "GrixZylAccess_".
         EXPECT_THAT(lines[0], Not(testing::StartsWith("GrixZylAccess_")));
      } else {
         EXPECT_EQ(lines[0], EntryLine(c, kUnknown));
      }
      /* The null error argument is safe. */
      EXPECT_TRUE(c.call(session, kUnknown, nullptr));
   }
}

TEST_F(DiskQueryTest, NullDiskPathIsRefusedBeforeAnyRequest)
{
   GrixZylAccess_Session *session = Session();
   ASSERT_NE(session, nullptr);
   for (const SessionCallCase &c : kSessionCalls) {
      SCOPED_TRACE(c.name);
      GrixZylAccess_ErrorRecord *error = nullptr;
      EXPECT_TRUE(c.call(session, nullptr, &error));
      EXPECT_EQ(Take(error), (Failure{YOX_E_INVALID_ARG, "Invalid disk path: null."}));
   }
   GrixZylAccess_ErrorRecord *error = nullptr;
   // The path is valid this time, so the refusal can come from the null change id alone.
   EXPECT_EQ(GrixZylAccess_GetChangedDiskAreas(session, nullptr, kSparse, nullptr, 0, &error),
             nullptr);
   EXPECT_EQ(Take(error), (Failure{YOX_E_INVALID_ARG, "Invalid change id: null."}));
   GrixZylAccess_AllowZindle(session, nullptr, 0, &error);
   EXPECT_EQ(Take(error), (Failure{YOX_E_INVALID_ARG, "Invalid requester: null."}));
   // Covers all the calls above at once. Session() moved the mark past the login, so a request
   // sent by any of them before its argument check would show up here.
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

TEST_F(DiskQueryTest, EntryLineIsWrittenAtLevelFive)
{
   GrixZylAccess_Session *session = Session();
   ASSERT_NE(session, nullptr);
   Pendrix::Ref<Pendrix::Service::Logger> logger = Pendrix::Service::GetApp()->GetLogger();
   // The logger belongs to the application and is shared with the other tests, so its level is
   // kept here and put back after the second query.
   const int32_t saved = logger->GetLevel();
   Pendrix::Service::ScopedLogCapture capture;
   Failure failure;

   // A line is dropped when its level is above the logger's, so level 5 entry lines vanish at 4.
   // The query fails either way, which does not matter: the entry line is written before the disk
   // is looked up.
   logger->SetLevel(4);
   FileName(session, kUnknown, failure);
   EXPECT_THAT(capture->GetLines(), Not(Contains(testing::StartsWith("GrixZylAccess_"))));

   logger->SetLevel(5);
   FileName(session, kUnknown, failure);
   // Restored before the last check, so a failing comparison cannot leave the changed level
   // behind.
   logger->SetLevel(saved);
   std::vector<int32_t> levels;
   for (const auto &record : capture->GetRecords()) {
      if (record.text == std::string("GrixZylAccess_GetFileName: Get file name for ") +
                            kUnknown + ".") {
         levels.push_back(record.level);
      }
   }
   // Comparing whole vectors asks for exactly one such record, at level 5. The capture spans both
   // queries, so a line written at logger level 4 would make it two.
   EXPECT_EQ(levels, std::vector<int32_t>{5});
}

/* A success stores null over a record the argument held; the caller still owns that one. */
TEST_F(DiskQueryTest, SuccessClearsTheErrorArgument)
{
   GrixZylAccess_Session *session = Session();
   ASSERT_NE(session, nullptr);
   GrixZylAccess_ErrorRecord *error = nullptr;
   GrixZylAccess_GetFileName(session, kUnknown, &error);
   ASSERT_NE(error, nullptr);
   // The second query overwrites error with null, so this copy is what still reaches the first
   // record; it is freed at the end, apart from the name.
   GrixZylAccess_ErrorRecord *held = error;
   char *name = GrixZylAccess_GetFileName(session, kSparse, &error);
   EXPECT_EQ(error, nullptr);
   EXPECT_STREQ(name, kSparse);
   GrixZylAccess_FreeFileName(name);
   GrixZylAccess_FreeError(held);
}

} // namespace
