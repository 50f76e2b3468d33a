/*
 * The "file" back-end through the object library and the "Simple" manager: copies in small and
 * large requests, the end of a file, queued requests, open failures, objects without I/O, the
 * path operations and the largest object a file system holds.
 */
#include "objlib/objLibFileBE.h"

#include "aiomgr/aioMgr.h"
#include "aiomgr/init/aioMgrInit.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "objlib/tests/support/objLibTestSupport.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/test_environment.h"
#include "user/preference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using objlibtest::Logged;

const ObjLibBackendOps *FileOps() {
   return ObjLib_GetBackendOps(OBJLIB_TYPE_FILE);
}

void WriteAll(const std::string &path, const std::string &contents) {
   std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

using objlibtest::Completion;

class FileBackend : public ::testing::Test {
protected:
   // The order matters: the temporary store must be in place before Preference_Init, or the tests
   // would read the preferences of the user running them.
   static void SetUpTestSuite() {
      /* The unlink reads a preference: a store of this program's own, holding nothing. */
      GzaTest::UseTemporaryAppData();
      Preference_Init();
   }
   static void TearDownTestSuite() {
      Preference_Exit();
   }
   // The managers come up before the object library, whose file opens go through them, and
   // TearDown goes the other way. Recording covers both.
   void SetUp() override {
      objlibtest::StartRecording();
      AIOMgr_Init();
      ObjLib_Init();
   }
   void TearDown() override {
      ObjLib_Exit();
      AIOMgr_Exit();
      objlibtest::StopRecording();
      Platform_SyscallRestoreAll();
   }

   ObjLibError Open(const std::string &path, uint32_t flags, uint32_t *id,
                    uint32_t action = FILEIO_ACTION_OPEN, const char *manager = nullptr) {
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = flags;
      params.action = action;
      params.ioMgrName = manager;
      return ObjLib_Open(&params, id);
   }

   GzaTest::ScratchDir dir{"gza-filebe"};
};

const uint32_t kReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

TEST_F(FileBackend, CopiesInSmallAndLargeRequestsAreIdentical) {
   // The size is a multiple of neither chunk, so both copies end in a short request of 1234 bytes:
   // 769 requests with chunks of 4096, 4 with chunks of 1 MiB. The fixed seed gives the same bytes
   // in each run.
   std::string data(3 * 1024 * 1024 + 1234, '\0');
   std::mt19937 random(7);
   for (char &c : data) {
      c = static_cast<char>(random());
   }
   const std::string source = dir.File("source");
   WriteAll(source, data);

   for (const uint64_t chunk : {uint64_t{4096}, uint64_t{1} << 20}) {
      const std::string target = dir.File("copy-" + std::to_string(chunk));
      uint32_t in = 0;
      uint32_t out = 0;
      ASSERT_EQ(Open(source, FILEIO_OPEN_ACCESS_READ, &in), 0u);
      ASSERT_EQ(Open(target, kReadWrite, &out, FILEIO_ACTION_CREATE_TRUNCATE), 0u);
      uint64_t size = 0;
      ASSERT_EQ(ObjLib_GetSize(in, &size), 0u);
      ASSERT_EQ(size, data.size());
      std::vector<char> buffer(chunk);
      for (uint64_t at = 0; at < size; at += chunk) {
         // Cut to what is left: a full-length request at the end would read past the file and get
         // OBJLIB_READEOF.
         const uint64_t length = std::min(chunk, size - at);
         ASSERT_EQ(ObjLib_Read(in, buffer.data(), length, at), 0u);
         ASSERT_EQ(ObjLib_Write(out, buffer.data(), length, at), 0u);
      }
      EXPECT_EQ(ObjLib_Sync(out), 0u);
      EXPECT_EQ(ObjLib_Close(&in), 0u);
      EXPECT_EQ(ObjLib_Close(&out), 0u);
      // Compared by another program after both handles are closed, so the check does not rest on
      // the code under test.
      EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + target + "'").c_str()), 0) << chunk;
   }
   EXPECT_TRUE(Logged().empty());
}

TEST_F(FileBackend, EndOfFileAndQueuedRequests) {
   const std::string path = dir.File("ten");
   WriteAll(path, "0123456789");
   uint32_t id = 0;
   ASSERT_EQ(Open(path, kReadWrite, &id), 0u);
   char buffer[16] = {};
   // 16 bytes from offset 4 of a 10-byte file: 6 exist, so the blocking read fails with 5 even
   // though part of it could be served. The log gives the manager's own number, 9, for the same
   // condition.
   EXPECT_EQ(ObjLib_Read(id, buffer, sizeof buffer, 4), 5u);
   ASSERT_EQ(Logged().size(), 1u);
   EXPECT_EQ(Logged()[0], "OBJLIB-FILEBE : FileBEQueue: could not queue the operation on '" +
                             path + "' : Read beyond the end of file (9)\n");

   ObjLibIOVec vec = {buffer, sizeof buffer};
   ObjLibIORequest request = {};
   request.iov = &vec;
   request.iovCount = 1;
   request.offset = 4;
   request.bytes = sizeof buffer;
   request.tag = 42;
   request.callback = Completion::Record;
   Completion past;
   request.clientData = &past;
   // The same read with a callback returns OBJLIB_QUEUED, and the end of file is reported through
   // the callback instead, together with the 6 bytes that were there (10 - 4).
   EXPECT_EQ(ObjLib_Queue(id, &request), OBJLIB_QUEUED);
   EXPECT_EQ(past.calls, 1); /* "Simple" has completed it on this thread */
   EXPECT_EQ(past.tag, 42u);
   EXPECT_EQ(past.bytes, 6u);
   EXPECT_EQ(past.result, 5u);
   EXPECT_EQ(std::string(buffer, 6), "456789");

   Completion done;
   request.offset = 0;
   request.bytes = 8;
   vec.length = 8;
   request.callback = Completion::Record;
   request.clientData = &done;
   EXPECT_EQ(ObjLib_Queue(id, &request), OBJLIB_QUEUED);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.bytes, 8u);
   EXPECT_EQ(done.result, 0u);

   /* Device control and the allocation size go through the manager, which knows neither. */
   ObjLibIoctlRequest ioctl = {};
   ioctl.code = 0x70000;
   Completion controlled;
   ioctl.callback = Completion::Record;
   ioctl.clientData = &controlled;
   // With a callback the refusal arrives through it and the call itself says queued; without one,
   // below, the same code is the return value.
   EXPECT_EQ(ObjLib_Ioctl(id, &ioctl), OBJLIB_QUEUED);
   EXPECT_EQ(controlled.calls, 1);
   EXPECT_EQ(controlled.result, 0x10004u); /* ERROR_INVALID_FUNCTION as an OS error */
   ioctl.callback = nullptr;
   EXPECT_EQ(ObjLib_Ioctl(id, &ioctl), 0x10004u);

   uint8_t async = 1;
   EXPECT_EQ(ObjLib_IsHandleAsync(id, &async), 0u);
   EXPECT_EQ(async, 0u);
   EXPECT_EQ(ObjLib_Wait(id, 0, 0), 0u);
   EXPECT_EQ(ObjLib_ForceSyncMode(id, 1), 0u);
   EXPECT_EQ(ObjLib_Truncate(id, 4, 0), 0u);
   // Different numbers in the fields show which ones the call writes: the size becomes 4 after the
   // truncate, value3, value4 and value6 are zeroed, and value5 keeps its 5.
   ObjLibSizeInfo size = {1, 2, 3, 4, 5, 6};
   EXPECT_EQ(ObjLib_GetAllocSize(id, 0, &size), 0u);
   EXPECT_EQ(size.logicalSize, 4u);
   EXPECT_EQ(size.value3 + size.value4 + size.value6, 0u);
   EXPECT_EQ(size.value5, 5u);
   EXPECT_EQ(ObjLib_Close(&id), 0u);
}

/* A manager that keeps every request's callback and runs it later, as an asynchronous one does. */
struct Deferred {
   // One slot, overwritten by each request: enough for a test that queues a single one. The
   // members are static because the operations table takes plain function pointers with no room
   // for an instance.
   static inline AIOMgrCallback callback = nullptr;
   static inline void *data = nullptr;

   static AIOMgrError Open(AIOMgrManager *, AIOMgrHandle *, const char *, uint32_t, int32_t) {
      return AIOMGR_ERROR_SUCCESS;
   }
   static AIOMgrError Queue(AIOMgrHandle *, const struct iovec *, uint32_t, uint32_t, uint64_t,
                            uint64_t, uint32_t, AIOMgrCallback cb, void *cbData) {
      callback = cb;
      data = cbData;
      // No data is moved; the answer just promises a later call, which the test makes itself.
      return AIOMGR_ERROR_ASYNC;
   }
   static AIOMgrError GetOpenFlags(AIOMgrHandle *, uint32_t *flags) {
      *flags = 0;
      return AIOMGR_ERROR_SUCCESS;
   }
};

const AIOMgrOps kDeferredOps = {
   .name = "Deferred",
   .Init = [] { return true; },
   .Open = Deferred::Open,
   .Queue = Deferred::Queue,
   .IsAsync = [](AIOMgrHandle *) { return true; },
   .GetOpenFlags = Deferred::GetOpenFlags,
};

/*
 * The "Simple" manager completes a request in the queueing call (EndOfFileAndQueuedRequests);
 * an asynchronous one may call back after the caller's request record is gone, so the back-end
 * keeps the callback in a record of its own.
 */
TEST_F(FileBackend, AnAsynchronousManagerCallsBackAfterTheRequestRecordIsGone) {
   AIOMgrManager *manager = AIOMgr_Register(&kDeferredOps);
   const std::string path = dir.File("deferred");
   WriteAll(path, "x");
   uint32_t id = 0;
   ASSERT_EQ(Open(path, kReadWrite, &id, FILEIO_ACTION_OPEN, "Deferred"), 0u);
   Completion done;
   Completion next;
   char buffer[8] = {};
   ObjLibIOVec vec = {buffer, sizeof buffer};
   ObjLibIORequest request = {};
   request.iov = &vec;
   request.iovCount = 1;
   request.bytes = sizeof buffer;
   request.callback = Completion::Record;
   request.clientData = &done;
   EXPECT_EQ(ObjLib_Queue(id, &request), OBJLIB_QUEUED);
   /* The caller's record already serves its next request when the manager calls back. */
   request.clientData = &next;
   EXPECT_EQ(done.calls, 0);
   ASSERT_NE(Deferred::callback, nullptr);
   // Tag, byte count and error are given here, not taken from the request, whose tag is 0. That 7
   // and 3 arrive shows that the manager's values are passed on, and AIOMGR_ERROR_EOF comes out as
   // OBJLIB_READEOF.
   Deferred::callback(Deferred::data, 7, 3, AIOMGR_ERROR_EOF);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.tag, 7u);
   EXPECT_EQ(done.bytes, 3u);
   EXPECT_EQ(done.result, OBJLIB_READEOF);
   // Had the back-end kept a pointer to the request and read clientData at this late point, next
   // would have been called.
   EXPECT_EQ(next.calls, 0);
   EXPECT_EQ(ObjLib_Close(&id), 0u);
   AIOMgr_Release(manager);
}

TEST_F(FileBackend, SetAllocSizeIsRefusedThroughTheCallbackWhenOneIsGiven) {
   const std::string path = dir.File("alloc");
   WriteAll(path, "x");
   ObjLibOpenParams params = {};
   params.path = path.c_str();
   params.flags = kReadWrite;
   ObjLibObject *object = nullptr;
   // Opened through the slot, since SetAllocSize is called on an object and not on a handle
   // number. No number is made, so the close at the end uses the slot too.
   ASSERT_EQ(FileOps()->Open(&params, sizeof(ObjLibHandleRecord), &object), 0u);
   struct Result {
      int calls = 0;
      ObjLibError result = 0;
   } got;
   auto record = [](void *data, ObjLibError result) {
      static_cast<Result *>(data)->calls++;
      static_cast<Result *>(data)->result = result;
   };
   EXPECT_EQ(FileOps()->SetAllocSize(object, 1 << 20, record, &got), OBJLIB_QUEUED);
   EXPECT_EQ(got.calls, 1);
   EXPECT_EQ(got.result, 11u);
   // The call above may have logged too; the list is emptied so that it holds the line of the next
   // call alone. That line shows 14, the returned code is 11.
   Logged().clear();
   EXPECT_EQ(FileOps()->SetAllocSize(object, 1 << 20, nullptr, nullptr), 11u);
   EXPECT_EQ(Logged(), std::vector<std::string>{
                          "OBJLIB-FILEBE : FileBESetAllocSize: could not set alloc size (14)\n"});
   EXPECT_EQ(FileOps()->Close(object), 0u);
}

TEST_F(FileBackend, OpenFailuresLeaveNoHandle) {
   const std::string missing = dir.File("missing");
   uint32_t id = 0;
   // 0x60002 is the 393218 of the log line: 6 * 65536 + 2.
   EXPECT_EQ(Open(missing, FILEIO_OPEN_ACCESS_READ, &id), 0x60002u);
   EXPECT_EQ(id, 0u);
   ASSERT_EQ(Logged().size(), 1u);
   EXPECT_EQ(Logged()[0], "OBJLIB-FILEBE : FileBEOpen: can't open '" + missing +
                             "' : Could not find the file (393218).\n");

   Logged().clear();
   const std::string present = dir.File("present");
   WriteAll(present, "x");
   // The file exists, so the unknown manager name is what fails: 0x50001, or 327681 in the log,
   // where the manager and the back-end each add a line.
   EXPECT_EQ(Open(present, FILEIO_OPEN_ACCESS_READ, &id, FILEIO_ACTION_OPEN, "NoSuchManager"),
             0x50001u);
   EXPECT_EQ(id, 0u);
   EXPECT_EQ(Logged(),
             (std::vector<std::string>{
                "AIOMGR: Failed to open \"" + present + "\": aiomgr \"NoSuchManager\" not found.\n",
                "OBJLIB-FILEBE : FileBEOpen: can't open '" + present +
                   "' : Invalid IO manager type (327681).\n"}));

   /* A SAN manager whose device scan failed (a sysfs without SCSI hosts) opens nothing. */
   AIOMgr_Exit();
   std::filesystem::create_directories(dir.File("sys/bus/scsi"));
   setenv("GZA_SYSFS_ROOT", dir.File("sys").c_str(), 1);
   AIOMgr_Init();
   unsetenv("GZA_SYSFS_ROOT");
   EXPECT_EQ(Open(present, FILEIO_OPEN_ACCESS_READ, &id, FILEIO_ACTION_OPEN, "SanMp"), 0x50001u);
}

TEST_F(FileBackend, AnObjectWithoutIOAnswers11ToIO) {
   const std::string path = dir.File("never-opened");
   uint32_t id = 0;
   // The path does not exist, yet the open succeeds: with OBJ_OPEN_NO_IO the file is not touched.
   // The reads, writes, size queries and other requests below then get 11, while the close still
   // succeeds.
   ASSERT_EQ(Open(path, OBJ_OPEN_NO_IO | FILEIO_OPEN_ACCESS_READ, &id), 0u);
   ObjLibHandleRecord *record = ObjLibGetHandleRef(id);
   ASSERT_NE(record, nullptr);
   EXPECT_EQ(record->openFlags, OBJ_OPEN_NO_IO | FILEIO_OPEN_ACCESS_READ);
   // The reference taken for the look at the flags is given back before the handle is closed.
   ObjLibReleaseHandleRef(record);
   char buffer[4];
   EXPECT_EQ(ObjLib_Read(id, buffer, sizeof buffer, 0), 11u);
   EXPECT_EQ(ObjLib_Write(id, buffer, sizeof buffer, 0), 11u);
   ObjLibIoctlRequest ioctl = {};
   EXPECT_EQ(ObjLib_Ioctl(id, &ioctl), 11u);
   EXPECT_EQ(ObjLib_Truncate(id, 0, 0), 11u);
   uint64_t size = 0;
   EXPECT_EQ(ObjLib_GetSize(id, &size), 11u);
   EXPECT_EQ(ObjLib_Sync(id), 11u);
   EXPECT_EQ(ObjLib_Close(&id), 0u);
   EXPECT_FALSE(ObjLib_Exists(path.c_str())); /* nothing was made */
}

TEST_F(FileBackend, PathOperations) {
   const std::string path = dir.File("made");
   ObjLibExtParams *ext = nullptr;
   ASSERT_EQ(ObjLib_CreateExtParams(path.c_str(), OBJLIB_TYPE_FILE, OBJLIB_CLASS_OTHER, 0,
                                    nullptr, nullptr, &ext),
             0u);
   ObjLibCreateParams create = {};
   create.objID = const_cast<char *>(path.c_str());
   create.action = FILEIO_ACTION_CREATE_NEW;
   create.access = kReadWrite;
   create.mode = 0600;
   create.extParams = ext;
   EXPECT_EQ(ObjLib_Create(&create), 0u);
   EXPECT_TRUE(ObjLib_Exists(path.c_str()));
   // The action is create new, so repeating the very same request fails on the file the first one
   // made.
   EXPECT_EQ(ObjLib_Create(&create), 0x30002u); /* FILEIO_EXISTS */
   ASSERT_EQ(Logged().size(), 1u);
   EXPECT_EQ(Logged()[0].rfind("OBJLIB-FILEBE : Error creating file '" + path + "': 3 (", 0), 0u);

   /* Ext params with the optional text: refused before the file system is touched. */
   const std::string other = dir.File("other");
   create.objID = const_cast<char *>(other.c_str());
   ext->text = strdup("text");
   EXPECT_EQ(ObjLib_Create(&create), 11u);
   EXPECT_FALSE(ObjLib_Exists(other.c_str()));
   ObjLib_FreeExtParams(&ext);

   char *copy = nullptr;
   EXPECT_EQ(FileOps()->CopyPath(path.c_str(), 0, &copy), 0u);
   EXPECT_STREQ(copy, path.c_str());
   free(copy);
   char *full = nullptr;
   EXPECT_EQ(FileOps()->GetPath(path.c_str(), &full), 0u);
   EXPECT_STREQ(full, path.c_str());
   free(full);
   EXPECT_EQ(FileOps()->SetExtParams(path.c_str(), 1, nullptr, nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(FileOps()->SetExtParams(path.c_str(), 2, nullptr, nullptr, nullptr, nullptr), 11u);
   EXPECT_EQ(FileOps()->UnusedSuccess(), 0u);
   EXPECT_EQ(FileOps()->GetBlockSizes(nullptr, nullptr), 11u);
   EXPECT_EQ(ObjLib_SupportsSize(path.c_str(), 1ull << 40), 0u);

   ObjLibSizeInfo size = {9, 9, 9, 9, 9, 9};
   WriteAll(path, "12345");
   EXPECT_EQ(ObjLib_GetAllocSizeByPath(path.c_str(), 0, &size), 0u);
   EXPECT_EQ(size.logicalSize, 5u);
   EXPECT_EQ(size.value3 + size.value4 + size.value6, 0u);
   Logged().clear();
   // The logged 6 is the upper half of 0x60002; in the unlink line further on 2 and 0x20004 go
   // together likewise.
   EXPECT_EQ(ObjLib_GetAllocSizeByPath(other.c_str(), 0, &size), 0x60002u);
   EXPECT_EQ(Logged(), std::vector<std::string>{"OBJLIB-FILEBE : FileBEGetAllocSizeByPath: could "
                                                "not get size for '" + other + "' : 6\n"});

   EXPECT_EQ(ObjLib_Unlink(path.c_str(), 0, nullptr), 0u);
   EXPECT_FALSE(ObjLib_Exists(path.c_str()));
   Logged().clear();
   EXPECT_EQ(ObjLib_Unlink(path.c_str(), 0, nullptr), 0x20004u);
   EXPECT_EQ(Logged(), std::vector<std::string>{"OBJLIB-FILEBE :FileBEUnlink : Failed to unlink "
                                                "the file '" + path + "' : 2\n"});
}

TEST_F(FileBackend, AnUnlinkRefusedToAnotherUserIsAnOSErrorWithOneLine) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "dropping to another user needs root";
   }
   const std::string path = dir.File("kept");
   WriteAll(path, "x");
   // Output still buffered would be copied by fork and could be written by both processes.
   fflush(nullptr);
   const pid_t pid = fork();
   if (pid == 0) {
      // Groups, then group, then user: once the user is changed, the process no longer has the
      // right to change the other two. Status 99 tells a failed switch from a wrong unlink result,
      // which gives 1.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(99);
      }
      Logged().clear();
      const ObjLibError result = ObjLib_Unlink(path.c_str(), 0, nullptr);
      const std::vector<std::string> want = {
         "OBJLIB-FILEBE :FileBEUnlink : Failed to unlink the file '" + path + "' : 5\n"};
      // The child leaves by _exit, which runs neither the fixture's TearDown nor exit handlers in
      // the copied process, and passes its verdict as the status.
      _exit(result == 0x50004u && Logged() == want ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   EXPECT_TRUE(ObjLib_Exists(path.c_str()));
}

TEST(FileBEMaxObjectSize, ByTheFileSystemsLimit) {
   // Up to 2 TiB - 512 the limit is the answer. Above it the answer is 100/101 of the limit, but
   // at least 2 TiB - 512: for 2^63 - 1 that gives 9132051521638391888. Multiplying such a limit
   // by 100 first would overflow 64 bits, and the last two cases would show it.
   const uint64_t twoTiB = 1ull << 41;
   const struct {
      uint64_t limit;
      uint64_t want;
   } cases[] = {
      {4294967295u, 4294967295u},
      {twoTiB - 512, twoTiB - 512},
      {twoTiB - 1, twoTiB - 512},
      {twoTiB, twoTiB - 512},
      {twoTiB + 1, twoTiB - 512}, /* 100/101 of it is smaller: the floor holds */
      {(16ull << 40) - 65536, 17418005919683u},
      {(1ull << 63) - 1, 9132051521638391888u},
      {~0ull, 18264103043276783777u},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FileBEMaxObjectSize(c.limit), c.want) << c.limit;
   }
}

long PathconfOneBit(const char *, int) {
   // Answers 1 for whatever is asked; as a number of file size bits that leaves no usable limit,
   // and the slot returns 25.
   return 1;
}

TEST_F(FileBackend, TheMaxObjectSizeOfThisFileSystem) {
   uint64_t fileLimit = 0;
   uint64_t objectLimit = 0;
   ASSERT_EQ(FileOps()->GetMaxObjectSize(dir.Path().c_str(), &fileLimit, &objectLimit), 0u);
   // The exact value is checked for file systems with a limit of 2^63 - 1; for others the relation
   // to FileBEMaxObjectSize below is still checked.
   if (fileLimit == static_cast<uint64_t>(INT64_MAX)) { /* ext4, tmpfs, xfs, btrfs */
      EXPECT_EQ(objectLimit, 9132051521638391888u);
   }
   EXPECT_EQ(objectLimit, FileBEMaxObjectSize(fileLimit));
   ASSERT_TRUE(Platform_SyscallReplace("pathconf", PathconfOneBit));
   EXPECT_EQ(FileOps()->GetMaxObjectSize(dir.Path().c_str(), &fileLimit, &objectLimit), 25u);
}

} // namespace
