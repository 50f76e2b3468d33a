/*
 * Object library operations over a test back-end in the "dreen" entry: handles, I/O with and
 * without completion callbacks (also completed on another thread), the open checks, and the
 * operations whose answers the library makes itself.
 */
#include "objlib/objLib.h"

#include "objlib/tests/support/objLibTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using objlibtest::Logged;

// Runs the public operations against an in-memory back-end placed in the "dreen" slot, so results
// can be predicted without real storage. SetUp installs it before ObjLib_Init and zeroes the
// shared close counter; tests then get handles from Open and inspect return codes, callback
// records, reference counts and logged lines. Some I/O completes on another thread, so a test
// calls JoinCompletions before it reads what such a callback wrote. Tests that shut the library
// down initialise it again for TearDown.
class ObjLibOps : public ::testing::Test {
protected:
   void SetUp() override {
      objlibtest::StartRecording();
      objlibtest::memCloses = 0;
      ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, &objlibtest::memBackend);
      ObjLib_Init();
   }
   // Completions are joined first, so no callback is still running when the library goes down. The
   // back-end leaves its slot only after ObjLib_Exit.
   void TearDown() override {
      objlibtest::JoinCompletions();
      ObjLib_Exit();
      ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, nullptr);
      objlibtest::StopRecording();
   }

   // A failed open is recorded but does not stop the test, since EXPECT_EQ carries on; the caller
   // then goes on with whatever id was left, initially 0.
   uint32_t Open(const char *path = "dreen://obj") {
      ObjLibOpenParams params = {};
      params.path = path;
      uint32_t id = 0;
      EXPECT_EQ(ObjLib_Open(&params, &id), 0u);
      return id;
   }
};

using objlibtest::Completion;

TEST_F(ObjLibOps, HandlesOpenCloseAndTheirRecords) {
   uint32_t a = Open();
   uint32_t b = Open();
   EXPECT_NE(a, b);
   uint32_t type = 0;
   EXPECT_EQ(ObjLib_GetObjTypeFromHandle(a, &type), 0u);
   EXPECT_EQ(type, 2u);
   ObjLibHandleRecord *record = ObjLibGetHandleRef(a);
   ASSERT_NE(record, nullptr);
   // Open passed zero flags, so the 3 in the record was filled in below this call and is not an
   // echo of the caller's value.
   EXPECT_EQ(record->openFlags, 3u);
   EXPECT_EQ(record->openCount, 1u);
   // Looking at the record took a reference. It is given back before the close, so that the close
   // count checked next belongs to a handle nobody else holds.
   ObjLibReleaseHandleRef(record);

   // ObjLib_Close zeroes the caller's id, so a copy is kept to try the stale number afterwards.
   const uint32_t closed = a;
   EXPECT_EQ(ObjLib_Close(&a), 0u);
   EXPECT_EQ(a, 0u);
   EXPECT_EQ(objlibtest::memCloses, 1);
   uint64_t size = 0;
   EXPECT_EQ(ObjLib_GetSize(closed, &size), 9u);
   EXPECT_EQ(ObjLib_Close(&a), 9u);
   // ObjLib_Wait reports a stale handle only in the log; its return value is still 0, unlike
   // ObjLib_GetSize, which answers 9.
   EXPECT_EQ(ObjLib_Wait(closed, 0, 0), 0);
   EXPECT_EQ(Logged().back(), "OBJLIB-LIB: ObjLib_Wait: Not a valid handleID : " +
                               std::to_string(closed) + "\n");
   EXPECT_EQ(ObjLib_GetSize(b, &size), 0u);
   EXPECT_EQ(size, 4096u);
   EXPECT_EQ(ObjLib_GetSize(b, nullptr), 9u);
   EXPECT_EQ(ObjLib_Truncate(b, 0, 0), 11u); /* empty slot */

   Logged().clear();
   EXPECT_EQ(ObjLib_Sync(b), 0x50004u);
   ASSERT_EQ(Logged().size(), 1u);
   // Searching with rfind from position 0 is a prefix test; the rest of the line, after the colon,
   // is left unchecked.
   EXPECT_EQ(Logged()[0].rfind("OBJLIB-LIB: ObjLib_Sync: Failed to sync object disk state with "
                             "memory state: ", 0),
             0u);
   EXPECT_EQ(ObjLib_Close(&b), 0u);
   EXPECT_EQ(objlibtest::memCloses, 2);
}

TEST_F(ObjLibOps, OpenChecks) {
   struct Case {
      const char *path;
      uint32_t flags;
      ObjLibError want;
      const char *line;
   };
   // A null line means that the log is not checked for that row, not that it must be empty. The
   // flag checks depend on the type: "encfile" refuses OBJ_OPEN_NO_LOCK, which "dreen" accepts
   // further down.
   const Case cases[] = {
      {"encfile://x", OBJ_OPEN_NO_LOCK, 11,
       "OBJLIB-LIB: OBJ_OPEN_NO_LOCK is not supported for type 'encfile'\n"},
      {"dreen://x", OBJ_OPEN_SESSION_LOCK, 11,
       "OBJLIB-LIB: OBJ_OPEN_SESSION_LOCK is not supported for type 'dreen'\n"},
      {"nebb://x", 0, 11, nullptr},  /* no back-end */
      {"encfile://x", 0, 0x110003, nullptr}, /* the encfile back-end needs a key ring */
      {nullptr, 0, 9, nullptr},
   };
   for (const Case &c : cases) {
      // Cleared for each row, so the expected size of 1 counts only that row's line.
      Logged().clear();
      ObjLibOpenParams params = {};
      params.path = c.path;
      params.flags = c.flags;
      uint32_t id = 0;
      EXPECT_EQ(ObjLib_Open(&params, &id), c.want) << (c.path ? c.path : "NULL");
      // A failed open leaves the id at 0, so it cannot be mistaken for a live handle.
      EXPECT_EQ(id, 0u);
      if (c.line != nullptr) {
         ASSERT_EQ(Logged().size(), 1u);
         EXPECT_EQ(Logged()[0], c.line);
      }
   }
   ObjLibOpenParams params = {};
   params.path = "dreen://x";
   params.flags = OBJ_OPEN_NO_LOCK;
   uint32_t id = 0;
   EXPECT_EQ(ObjLib_Open(&params, &id), 0u);
   EXPECT_EQ(ObjLib_Close(&id), 0u);
   EXPECT_EQ(ObjLib_Open(nullptr, &id), 9u);
}

TEST_F(ObjLibOps, SynchronousReadAndWrite) {
   uint32_t id = Open();
   const char text[] = "object data";
   // The size includes the terminating zero, which lets the read-back buffer be compared as a
   // string.
   EXPECT_EQ(ObjLib_Write(id, text, sizeof text, 100), 0u);
   char back[sizeof text] = {};
   EXPECT_EQ(ObjLib_Read(id, back, sizeof back, 100), 0u);
   EXPECT_STREQ(back, text);
   // The object holds 4096 bytes; 12 bytes from 4090 would end at 4102, so the read fails with the
   // end-of-file code 5.
   EXPECT_EQ(ObjLib_Read(id, back, sizeof back, 4090), 5u);
   ObjLib_Close(&id);
}

TEST_F(ObjLibOps, CallbacksRunOnceExactlyWhenTheAnswerIsQueued) {
   char buffer[16];
   ObjLibIOVec vec = {buffer, sizeof buffer};
   struct Case {
      bool initialised;
      bool knownHandle;
      ObjLibError early;
   };
   /* Early failures with a callback: the callback gets them and the answer is "queued". */
   for (const Case &c : {Case{true, false, 9}, Case{false, false, 13}}) {
      if (!c.initialised) {
         // Drops the only count, taken in SetUp. The same unknown handle now yields 13 instead of
         // 9, so initialisation is checked before the handle.
         ObjLib_Exit();
      }
      Completion done;
      ObjLibIORequest request = {&vec, 1, 0, 0, 16, 7, Completion::Record, &done};
      EXPECT_EQ(ObjLib_Queue(12345, &request), OBJLIB_QUEUED);
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.tag, 7u);
      EXPECT_EQ(done.bytes, 0u);
      EXPECT_EQ(done.result, c.early);
      // With no callback to receive it, the same failure becomes the return value.
      request.callback = nullptr;
      EXPECT_EQ(ObjLib_Queue(12345, &request), c.early);
      ObjLibIoctlRequest ioctl = {};
      ioctl.callback = Completion::Record;
      ioctl.clientData = &done;
      EXPECT_EQ(ObjLib_Ioctl(12345, &ioctl), OBJLIB_QUEUED);
      // A total of 2 also proves that the ObjLib_Queue call without a callback left this record
      // alone.
      EXPECT_EQ(done.calls, 2);
      if (!c.initialised) {
         ObjLib_Init();
      }
   }

   uint32_t id = Open();
   Completion done;
   ObjLibIoctlRequest ioctl = {};
   ioctl.callback = Completion::Record;
   ioctl.clientData = &done;
   // An operation the back-end lacks is treated like the early failures: 11 goes to the callback
   // and the caller is told "queued".
   EXPECT_EQ(ObjLib_Ioctl(id, &ioctl), OBJLIB_QUEUED); /* empty slot */
   EXPECT_EQ(done.result, 11u);

   /* Completed on another thread: once, and the reference is gone afterwards. */
   Completion queued;
   ObjLibIORequest request = {&vec, 1, 0, 0, 16, 3, Completion::Record, &queued};
   EXPECT_EQ(ObjLib_Queue(id, &request), OBJLIB_QUEUED);
   // The callback writes its record on another thread; joining makes sure it has finished before
   // the fields are read.
   objlibtest::JoinCompletions();
   EXPECT_EQ(queued.calls, 1);
   EXPECT_EQ(queued.bytes, 16u);
   EXPECT_EQ(queued.result, 0u);
   ObjLibHandleRecord *record = ObjLibGetHandleRef(id);
   // The 1 is the reference taken by the lookup just above. Had the finished request kept its own,
   // this would be 2.
   EXPECT_EQ(record->refCount, 1u);
   ObjLibReleaseHandleRef(record);

   /* An answer other than "queued" never reaches the callback. */
   Completion refused;
   // 16 bytes from 4090 would end at 4106, past the 4096-byte object. The back-end's refusal comes
   // back directly, so a caller must handle a failure either from the return value or in the
   // callback, never in both.
   ObjLibIORequest beyond = {&vec, 1, 0, 4090, 16, 0, Completion::Record, &refused};
   EXPECT_EQ(ObjLib_Queue(id, &beyond), 5u);
   EXPECT_EQ(refused.calls, 0);
   ObjLib_Close(&id);
}

TEST_F(ObjLibOps, AnIOTargetQueuesOnTheHandlesObjectWithoutTakingAReference) {
   ObjLibIOTarget target = {};
   EXPECT_EQ(ObjLib_GetIOTarget(12345, &target), 9u);
   // A failed lookup leaves the target as it was, with no queue function.
   EXPECT_EQ(target.queue, nullptr);
   uint32_t id = Open();
   ASSERT_EQ(ObjLib_GetIOTarget(id, &target), 0u);
   ASSERT_NE(target.queue, nullptr);

   const char text[] = "targeted";
   EXPECT_EQ(ObjLib_Write(id, text, sizeof text, 200), 0u);
   char back[sizeof text] = {};
   ObjLibIOVec vec = {back, sizeof back};
   Completion done;
   ObjLibIORequest request = {&vec, 1, 0, 200, sizeof back, 4, Completion::Record, &done};
   EXPECT_EQ(ObjLib_QueueOn(&target, &request), OBJLIB_QUEUED);
   /* In flight, the handle holds no reference but the one this test takes. */
   ObjLibHandleRecord *record = ObjLibGetHandleRef(id);
   // Nothing on the handle marks the request in flight, so the test keeps the handle open itself
   // and joins the completion before closing.
   EXPECT_EQ(record->refCount, 1u);
   ObjLibReleaseHandleRef(record);
   objlibtest::JoinCompletions();
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.tag, 4u);
   EXPECT_EQ(done.bytes, sizeof back);
   EXPECT_STREQ(back, text);

   /* A refusal is answered as ObjLib_Queue answers it: never through the callback. */
   Completion refused;
   ObjLibIORequest beyond = {&vec, 1, 0, 4090, 16, 0, Completion::Record, &refused};
   // Both calls may share the request, in either order, because a refusal neither runs the
   // callback nor starts any I/O.
   EXPECT_EQ(ObjLib_QueueOn(&target, &beyond), ObjLib_Queue(id, &beyond));
   EXPECT_EQ(refused.calls, 0);
   ObjLib_Close(&id);
   ObjLib_Exit();
   // The close has already zeroed the id, yet the answer is 13 rather than 9: the state of the
   // library is checked before the handle.
   EXPECT_EQ(ObjLib_GetIOTarget(id, &target), 13u);
   ObjLib_Init();
}

TEST_F(ObjLibOps, CallbackOperationsAnswerFifteenAfterHandingOnTheResult) {
   struct Set {
      int calls = 0;
      ObjLibError result = 0;
      // Static, so that it fits a plain function pointer; the object comes back through the data
      // argument.
      static void Record(void *data, uint32_t, uint64_t, MsgList, ObjLibError result) {
         static_cast<Set *>(data)->calls++;
         static_cast<Set *>(data)->result = result;
      }
   } set;
   ObjLibExtParamsCompletion completion = {&set, Set::Record};
   ObjLibExtParams ext = {};
   // The return value 15 says only that the completion has been given the result, so the real
   // error must be read there: 8 for a null path, 9 for a count of zero, 11 for an operation the
   // back-end lacks.
   EXPECT_EQ(ObjLib_SetExtParams(nullptr, 1, &ext, nullptr, &completion, nullptr), 15u);
   EXPECT_EQ(set.result, 8u);
   EXPECT_EQ(ObjLib_SetExtParams("dreen://x", 0, &ext, nullptr, &completion, nullptr), 15u);
   EXPECT_EQ(set.result, 9u);
   EXPECT_EQ(ObjLib_SetExtParams("dreen://x", 1, &ext, nullptr, &completion, nullptr), 15u);
   EXPECT_EQ(set.result, 11u);
   EXPECT_EQ(set.calls, 3);
   // Without a completion the real error is returned instead of 15.
   EXPECT_EQ(ObjLib_SetExtParams("dreen://x", 1, &ext, nullptr, nullptr, nullptr), 11u);

   // The snapshot callback has to be a lambda without captures, and a static can be used without
   // capturing it. Being static it also outlives a run, hence the separate reset.
   static int snapshots;
   snapshots = 0;
   uint32_t id = Open();
   ObjLibExtParams dreen = {};
   dreen.type = OBJLIB_TYPE_DREEN;
   ObjLibSnapshotRequest request = {};
   request.extParams = &dreen;
   request.callback = [](ObjLibSnapshotRequest *r) {
      snapshots++;
      EXPECT_EQ(r->status, 11u);
   };
   EXPECT_EQ(ObjLib_PrepareSnapshot(id, &request), 15u);
   EXPECT_EQ(snapshots, 1);
   ObjLibHandleRecord *record = ObjLibGetHandleRef(id);
   // The reference needed for the snapshot call is gone once the callback has run; the 1 belongs
   // to this lookup.
   EXPECT_EQ(record->refCount, 1u);
   ObjLibReleaseHandleRef(record);
   // The parameters must be of the handle's own type. A mismatch is refused with a direct 9 and no
   // callback, so the counter stays at 1.
   dreen.type = OBJLIB_TYPE_FILE;
   EXPECT_EQ(ObjLib_PrepareSnapshot(id, &request), 9u);
   EXPECT_EQ(ObjLib_PrepareSnapshot(id, nullptr), 9u);
   EXPECT_EQ(snapshots, 1);
   ObjLib_Close(&id);
}

TEST_F(ObjLibOps, AnswersTheLibraryMakesItself) {
   // 1 << 41 is 2,199,023,255,552 bytes. The assumed limit is inclusive: exactly this size passes
   // and one byte more gets 11.
   const uint64_t twoTiB = uint64_t{1} << 41;
   EXPECT_EQ(ObjLib_SupportsSize("dreen://x", twoTiB), 0u);
   EXPECT_EQ(ObjLib_SupportsSize("dreen://x", twoTiB + 1), 11u);
   EXPECT_EQ(Logged().back(), "OBJLIB-LIB: ObjLib_SupportsSize: Backend (dreen) doesn't support "
                            "SupportsSize API. Assuming 2TB as max supported.\n");

   ObjLibExtParams source = {};
   source.type = OBJLIB_TYPE_FILE;
   // Starts out non-null so that the null seen after the failure proves the call cleared it.
   ObjLibExtParams *clone = &source;
   EXPECT_EQ(ObjLib_CloneExtParams(&source, "/a", "/b", 1, 5, nullptr, nullptr, 2, &clone), 9u);
   EXPECT_EQ(clone, nullptr);

   bool supported = false;
   EXPECT_EQ(ObjLib_IsCapabilitySupportedByObjID("dreen://x", nullptr, "smpftcapable",
                                                 &supported),
             0u);
   EXPECT_TRUE(supported);
   EXPECT_EQ(ObjLib_IsCapabilitySupportedByObjID(nullptr, nullptr, "x", &supported), 9u);

   ObjLibExtParams *made = nullptr;
   EXPECT_EQ(ObjLib_CreateExtParams("/a", 1, 5, 0, "gold", nullptr, &made), 0u);
   ASSERT_NE(made, nullptr);
   // All bits set is what the field holds when the caller supplies no value for it.
   EXPECT_EQ(made->value1, ~uint64_t{0});
   ObjLibExtParams *copy = nullptr;
   EXPECT_EQ(ObjLib_CopyExtParams(made, &copy), 0u);
   EXPECT_STREQ(copy->policy, "gold");
   // A string that is unset in the source stays null in the copy instead of becoming an empty one.
   EXPECT_EQ(copy->createPath, nullptr);
   // The source and its copy are released separately, and releasing sets the caller's pointer to
   // null.
   ObjLib_FreeExtParams(&made);
   ObjLib_FreeExtParams(&copy);
   EXPECT_EQ(copy, nullptr);
   EXPECT_EQ(ObjLib_CreateExtParams("/a", 8, 5, 0, nullptr, nullptr, &made), 9u);
   EXPECT_EQ(Logged().back(), "OBJLIB-LIB: ObjLib_CreateExtParams: Invalid object type.\n");

   const char *names[] = {"a", "b", "c"};
   // The holder and its array are separate malloc blocks, and the test does not touch them again
   // after the call.
   auto *holder = static_cast<ObjLibBatchResults *>(malloc(sizeof(ObjLibBatchResults)));
   holder->results = static_cast<uint64_t *>(malloc(3 * sizeof(uint64_t)));
   holder->results[0] = 0;
   holder->results[1] = 9;
   holder->results[2] = 11;
   Logged().clear();
   // Objects 'b' (9) and 'c' (11) both failed, but only the first failure is logged, so exactly
   // one line is expected.
   EXPECT_FALSE(ObjLib_IsBatchResultSuccess(0, nullptr, 0, names, 3, holder, "hint"));
   ASSERT_EQ(Logged().size(), 1u);
   EXPECT_EQ(Logged()[0], "ObjLib_IsBatchResultSuccess: hint returned error for object 'b': "
                        "One of the parameters supplied is invalid.\n");

   // Every path in a batch must resolve to the same back-end; "/plain" has no prefix and counts as
   // "file", which clashes with "dreen".
   const char *mixed[] = {"dreen://a", "/plain"};
   EXPECT_EQ(ObjLib_ZindleHintComplete(mixed, 2, nullptr), 9u);
   EXPECT_EQ(Logged().back(), "OBJLIB-LIB: ObjLib_ZindleHintComplete : failed as objects belong "
                            "to different ObjLib backends (dreen : file)\n");
   uint32_t kind = 0;
   EXPECT_EQ(ObjLib_GetPathStorageKind("/x", &kind), 0u);
   EXPECT_EQ(kind, 1u);
   EXPECT_TRUE(ObjLib_IsDreenBackend("dreen://a"));
   EXPECT_TRUE(ObjLib_IsFileBackend("/a"));
}

} // namespace
