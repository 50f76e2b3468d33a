/*
 * The disk file back-end on real disks: creates through Create and through Open with
 * sizeOnCreate, unique names and a refused create, positioned I/O and its alignment rule,
 * file information kinds, the encrypted-disk refusal and the full error mapping.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/tests/support/nfcFileBytes.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodWrap.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using NfcTest::Done;

// 1 MiB, which is 2048 sectors of 512 bytes.
constexpr uint64_t kSize = 1 << 20;

// Runs against the real disk library, initialised anew for each test, with files in a scratch
// directory. The null table selects the library's own functions; TearDown binds it again so that a
// table bound by one test does not reach the next.
class NfcFileDskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      NfcRuveDodBindTable(nullptr);
   }
   void TearDown() override
   {
      NfcRuveDodBindTable(nullptr);
      RuveDod_Exit();
   }
   // The nonzero sizeOnCreate is what makes Open create a disk. With 0, Open expects the path to
   // exist.
   static NfcFileOpenParams Dest(uint32_t conv)
   {
      NfcFileOpenParams p = {};
      p.convFlags = conv;
      p.sizeOnCreate = kSize;
      return p;
   }
   // No sizeOnCreate, so the disk must already exist.
   static NfcFileOpenParams Source()
   {
      NfcFileOpenParams p = {};
      p.readOnly = 1;
      return p;
   }
   /* Opens path with params; the handle is closed by the caller. */
   static NfcErrorCode Open(const std::string &path, NfcFileOpenParams *p, void **h,
                            char **created = nullptr, uint64_t *detail = nullptr)
   {
      return NfcFileDskOps.Open(path.c_str(), 0, nullptr, h, p, created, detail);
   }
   // Takes ownership of the name that Open allocated and frees it. A null name gives an empty
   // string.
   static std::string TakeCreated(char *created)
   {
      std::string s = created != nullptr ? created : "";
      Mem_Free(created);
      return s;
   }
   // A name inside this directory is used for each disk, so tests do not meet each other's files.
   GzaTest::ScratchDir mDir{"gza-nfc-dsk"};
};

TEST_F(NfcFileDskTest, FullErrorMapping)
{
   // Some errors carry a second code in their upper bits, and the mapping must look at it: a file
   // error with 4 from bit 12 means locked, with 3 it is a general error. The same holds for
   // system errors from bit 16, where 28 means no space and 5 is general. Plain codes without a
   // special meaning end in NFC_RUVEDOD_ERROR.
   const struct {
      RuveDodError err;
      NfcErrorCode want;
   } cases[] = {
      {RUVEDOD_SUCCESS, NFC_SUCCESS},
      {RUVEDOD_ASYNC, NFC_ASYNC},
      {RUVEDOD_FILEIO | (4u << 12), NFC_FILE_LOCKED},
      {RUVEDOD_FILEIO | (3u << 12), NFC_RUVEDOD_ERROR},
      {RUVEDOD_SYSTEM | (28u << 16), NFC_NO_DISKSPACE},
      {RUVEDOD_SYSTEM | (5u << 16), NFC_RUVEDOD_ERROR},
      {RUVEDOD_NOSPACE, NFC_NO_DISKSPACE},
      {RUVEDOD_INVALIDDISK, NFC_NOT_VDISK},
      {RUVEDOD_PERMISSIONS, NFC_NO_PERMISSION},
      {RUVEDOD_FILENOPERMISSION, NFC_NO_PERMISSION},
      {RUVEDOD_OPENPARENT | (14u << 16), NFC_DATASTORE_ERROR},
      {RUVEDOD_OPENPARENT, NFC_FILE_LOCKED},
      {RUVEDOD_NOTSUPPORTED, NFC_NOT_SUPPORTED},
      {RUVEDOD_FILENOTFOUND, NFC_FILE_MISSING},
      {RUVEDOD_CANCELLED, NFC_CANCELLED},
      {RUVEDOD_FILEEXISTS, NFC_PATH_EXISTS},
      {RUVEDOD_TOOMANYOPENFILES, NFC_TOOMANY_FILES},
      {RUVEDOD_TOOBIGFORFS, NFC_RUVEDOD_ERROR},
      {RUVEDOD_INVAL, NFC_RUVEDOD_ERROR},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.want, NfcFileDskErrToNfcErr(c.err)) << std::hex << c.err;
   }
   /* Where the short mapping differs, the operations that name the full one must not use it. */
   EXPECT_NE(NfcFileDskErrToNfcErr(RUVEDOD_FILEEXISTS), Nfc_RuveDodErrToNfcErr(RUVEDOD_FILEEXISTS));
}

TEST_F(NfcFileDskTest, OpenWithSizeOnCreateMakesEveryHostedKind)
{
   // The flags choose the layout: no flag at all means split sparse, and the monolithic and flat
   // bits change one property each. The stream-optimized disk has no kind of its own and is
   // reported as other.
   const struct {
      uint32_t conv;
      uint32_t kind;
   } cases[] = {
      {NFC_CONV_MONOLITHIC, NFC_FILE_DISK_MONO_SPARSE},
      {NFC_CONV_FLAT | NFC_CONV_MONOLITHIC, NFC_FILE_DISK_MONO_FLAT},
      {0, NFC_FILE_DISK_SPLIT_SPARSE},
      {NFC_CONV_FLAT | NFC_CONV_THIN, NFC_FILE_DISK_SPLIT_FLAT},
      {NFC_CONV_STREAM_OPTIMIZED, NFC_FILE_DISK_OTHER},
   };
   for (const auto &c : cases) {
      char name[32];
      // The flags in the name keep the five disks apart, so no create meets a file from an earlier
      // case.
      snprintf(name, sizeof name, "k%x.tvdk", c.conv);
      const std::string path = mDir.File(name);
      NfcFileOpenParams p = Dest(c.conv);
      void *h = nullptr;
      char *created = nullptr;
      ASSERT_EQ(NFC_SUCCESS, Open(path, &p, &h, &created)) << std::hex << c.conv;
      // Without the unique-name flag, the created name is the requested one.
      EXPECT_EQ(path, TakeCreated(created));
      EXPECT_TRUE(std::filesystem::exists(path));
      const auto *dsk = static_cast<NfcFileDskHandle *>(h);
      EXPECT_EQ(1, dsk->created);
      // In these cases the permission to skip zeros follows the flat and thin flags, and the
      // sparse and stream-optimized disks do not have it.
      EXPECT_EQ((c.conv & (NFC_CONV_FLAT | NFC_CONV_THIN)) != 0, dsk->skipZeroAllowed != 0);
      NfcFileInfo info = {};
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.GetFileInfo(h, &info));
      EXPECT_EQ(c.kind, info.u.disk.kind) << std::hex << c.conv;
      const uint64_t capacity = info.u.disk.capacity; /* packed: copied before the check */
      EXPECT_EQ(kSize, capacity);
      uint64_t size = 0, used = 0;
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Stat(h, &size, &used, nullptr));
      EXPECT_EQ(kSize, size);
      // The destination is closed before the same path is opened as a source below.
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
      /* The new disk opens as a source of the right size. */
      NfcFileOpenParams src = Source();
      ASSERT_EQ(NFC_SUCCESS, Open(path, &src, &h));
      EXPECT_EQ(kSize / 512, static_cast<NfcFileDskHandle *>(h)->info->capacity);
      // A source reads its content id during Open, so it is known before any metadata is asked
      // for.
      EXPECT_NE(kNfcFileDskNone, static_cast<NfcFileDskHandle *>(h)->info->cid);
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
   }
}

// Create takes a type number directly, where Open derives the layout from conversion flags. Each
// disk is opened to prove its size and then deleted through the same table.
TEST_F(NfcFileDskTest, CreateSlotMakesEachTypeAndRefusesOthers)
{
   for (uint32_t type : {2u, 3u, 7u, 8u, 22u}) {
      char name[32];
      snprintf(name, sizeof name, "c%u.tvdk", type);
      const std::string path = mDir.File(name);
      NfcFileCreateParams cp = {};
      cp.path = path.c_str();
      cp.createType = type;
      cp.allocation = 3;
      cp.paramFlags = RUVEDOD_ADAPTER_LSILOGIC; /* the first word: the adapter */
      cp.extSelector = 0xFFFFFFFFu;
      cp.size = kSize;
      // Starts at 1 so that the check for 0 proves Create wrote it.
      uint64_t detail = 1;
      ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Create(&cp, &detail)) << type;
      EXPECT_EQ(0u, detail);
      NfcFileOpenParams src = Source();
      void *h = nullptr;
      ASSERT_EQ(NFC_SUCCESS, Open(path, &src, &h)) << type;
      EXPECT_EQ(kSize / 512, static_cast<NfcFileDskHandle *>(h)->info->capacity);
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Delete(path.c_str(), nullptr));
      EXPECT_FALSE(std::filesystem::exists(path));
   }
   const std::string path = mDir.File("c5.tvdk");
   NfcFileCreateParams cp = {};
   cp.path = path.c_str();
   // A type that is not supported must be refused before anything is put on the disk, which the
   // check for the file confirms.
   cp.createType = 5;
   cp.size = kSize;
   EXPECT_EQ(NFC_NOT_SUPPORTED, NfcFileDskOps.Create(&cp, nullptr));
   EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(NfcFileDskTest, UniqueNamesTakeTheExtensionOfTheLastComponent)
{
   // The directory name has a dot of its own. A search for the extension over the whole path would
   // split at d.x and put the number into the directory name.
   std::filesystem::create_directory(mDir.File("d.x"));
   const struct {
      std::vector<std::string> existing;
      std::string path;
      // The first case has a_0 taken already, so the search goes on to a_1. The third shows that
      // only the last dot counts: b.c.tvdk becomes b.c_0.tvdk.
      std::string want;
   } cases[] = {
      {{"a.tvdk", "a_0.tvdk"}, "a.tvdk", "a_1.tvdk"},
      {{"d.x/disk"}, "d.x/disk", "d.x/disk_0"},
      {{"b.c.tvdk"}, "b.c.tvdk", "b.c_0.tvdk"},
   };
   // The existing disks are made first, without the unique-name flag, so they get exactly the
   // names listed.
   for (const auto &c : cases) {
      for (const std::string &name : c.existing) {
         NfcFileOpenParams p = Dest(0);
         void *h = nullptr;
         char *created = nullptr;
         ASSERT_EQ(NFC_SUCCESS, Open(mDir.File(name), &p, &h, &created)) << name;
         TakeCreated(created);
         NfcFileDskOps.Close(h, nullptr);
      }
      NfcFileOpenParams p = Dest(NFC_CONV_UNIQUE_NAME);
      void *h = nullptr;
      char *created = nullptr;
      ASSERT_EQ(NFC_SUCCESS, Open(mDir.File(c.path), &p, &h, &created)) << c.path;
      EXPECT_EQ(mDir.File(c.want), TakeCreated(created));
      // The handle must hold the name that was really used, not the requested one, since later
      // operations on the disk may need it.
      EXPECT_EQ(mDir.File(c.want), static_cast<NfcFileDskHandle *>(h)->info->path);
      NfcFileDskOps.Close(h, nullptr);
   }
   /* Without the flag a clash is the create's failure, and the name stays. */
   NfcFileOpenParams p = Dest(0);
   void *h = nullptr;
   char *created = nullptr;
   EXPECT_NE(NFC_SUCCESS, Open(mDir.File("a.tvdk"), &p, &h, &created));
   EXPECT_EQ(nullptr, created);
   // A failed Open still leaves a handle behind, and Close is what releases it.
   NfcFileDskOps.Close(h, nullptr);
   // a_0 and a_1 exist by now, so a_2 is the name the search would have produced next.
   EXPECT_FALSE(std::filesystem::exists(mDir.File("a_2.tvdk")));
}

/* Runs check as user and group 65534 when the tests run as root, else in place. */
int
AsUnprivileged(int (*check)(const std::string &), const std::string &arg)
{
   // Root is not held back by permission bits, so a locked directory would not refuse the create.
   // An ordinary user can run the check directly.
   if (geteuid() != 0) {
      return check(arg);
   }
   // Empties the stdio buffers first; otherwise the child would hold a copy of pending output that
   // could be printed twice.
   fflush(nullptr);
   const pid_t pid = fork();
   if (pid == 0) {
      // The order matters: after setuid the process may no longer change its groups. If a step
      // fails, the child exits with 99 rather than run the check with rights that would make it
      // meaningless.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(99);
      }
      // _exit skips the exit handlers and destructors of the parent's copied state, such as the
      // removal of the scratch directory.
      _exit(check(arg));
   }
   int status = 0;
   // A child killed by a signal has no exit status, so the result is -1, which none of the checks
   // return.
   if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

// Reports through its return value, because it may run in a forked child whose failed expectations
// the parent would not see: 0 is a pass, 1 a wrong result or name, 2 a second name tried.
int
CreateInLockedDir(const std::string &dir)
{
   NfcFileOpenParams p = {};
   p.convFlags = NFC_CONV_UNIQUE_NAME;
   p.sizeOnCreate = kSize;
   void *h = nullptr;
   char *created = nullptr;
   const NfcErrorCode code =
      NfcFileDskOps.Open((dir + "/a.tvdk").c_str(), 0, nullptr, &h, &p, &created, nullptr);
   NfcFileDskOps.Close(h, nullptr);
   // A refusal reported as NFC_WOULD_OVERWRITE would mean that missing permission was taken for a
   // name clash.
   if (code == NFC_SUCCESS || code == NFC_WOULD_OVERWRITE || created != nullptr) {
      return 1;
   }
   /* The first refusal ends the loop: no other name was tried. */
   return std::filesystem::exists(dir + "/a_0.tvdk") ? 2 : 0;
}

TEST_F(NfcFileDskTest, ARefusedCreateStopsAfterTheFirstAttempt)
{
   const std::string locked = mDir.File("locked");
   std::filesystem::create_directory(locked);
   using std::filesystem::perms;
   // The unprivileged user must be able to pass through the scratch directory to reach the locked
   // one, for which execute permission is enough.
   std::filesystem::permissions(mDir.Path(), perms::owner_all | perms::group_exec |
                                                perms::others_exec);
   // Nobody has write permission, so creating a file fails, but names can still be looked up, as
   // the check for a_0.tvdk needs.
   std::filesystem::permissions(locked, perms::owner_read | perms::owner_exec |
                                           perms::group_exec | perms::others_exec);
   EXPECT_EQ(0, AsUnprivileged(CreateInLockedDir, locked));
   // Gives the owner full rights back, so that the directory can be removed with the scratch
   // directory.
   std::filesystem::permissions(locked, perms::owner_all);
}

TEST_F(NfcFileDskTest, PositionedIOAndItsAlignmentRule)
{
   const std::string path = mDir.File("io.tvdk");
   NfcFileOpenParams p = Dest(0);
   void *h = nullptr;
   char *created = nullptr;
   ASSERT_EQ(NFC_SUCCESS, Open(path, &p, &h, &created));
   TakeCreated(created);
   std::vector<uint8_t> out(4096), in(4096);
   for (size_t i = 0; i < out.size(); i++) {
      // The bytes change along the buffer and differ from the zeros in the input buffer, so a read
      // that returns nothing or shifted data is noticed.
      out[i] = static_cast<uint8_t>(i * 7 + 1);
   }
   Done d;
   // The length comes before the offset. The length of 512 is fine, but offset 1000 is not a
   // multiple of 512. The completion callback runs exactly once for a refused request too, so a
   // caller that waits for it does not hang.
   EXPECT_EQ(NFC_INVALID_ARGUMENT, NfcFileDskOps.Pread(h, in.data(), 512, 1000, Done::Record, &d));
   EXPECT_EQ(1, d.calls);
   EXPECT_EQ(uint32_t{NFC_INVALID_ARGUMENT}, d.code);
   EXPECT_EQ(266u, d.detail);
   // This time the offset is aligned and the length of 100 is not. Without a callback, the return
   // value alone reports the refusal.
   EXPECT_EQ(NFC_INVALID_ARGUMENT, NfcFileDskOps.Pwrite(h, out.data(), 100, 512, nullptr, nullptr));

   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Pwrite(h, out.data(), 4096, 8192, nullptr, nullptr));
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Sync(h, nullptr));
   // A new record, because the refused read has already counted one call in the first.
   Done r;
   const NfcErrorCode code = NfcFileDskOps.Pread(h, in.data(), 4096, 8192, Done::Record, &r);
   // Either answer is allowed, but in both cases the callback must have run by the time Pread
   // returns, since the data is compared right after.
   EXPECT_TRUE(code == NFC_SUCCESS || code == NFC_ASYNC) << code;
   EXPECT_EQ(1, r.calls);
   EXPECT_EQ(0u, r.code);
   EXPECT_EQ(out, in);
   /* Past the end the disk library refuses; the code follows the full mapping. */
   EXPECT_NE(NFC_SUCCESS, NfcFileDskOps.Pread(h, in.data(), 512, kSize, nullptr, nullptr));
   // GetLastNfcError goes through the full mapping of the stored library error, so it must agree
   // with mapping lastError here. Nothing may use the handle between the failed read and this
   // check.
   EXPECT_EQ(NfcFileDskErrToNfcErr(static_cast<NfcFileDskHandle *>(h)->lastError),
             NfcFileDskOps.GetLastNfcError(h));
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
}

TEST_F(NfcFileDskTest, SmallSlotsAndRefusedArguments)
{
   int64_t last = 0;
   // A null handle still gives a text and error number 1, so a caller can report a failed open
   // without a special case.
   EXPECT_STREQ("File not open", NfcFileDskOps.GetErrorText(nullptr, &last));
   EXPECT_EQ(1, last);
   // Closing nothing counts as success, while Sync below needs a handle. Cleanup code can
   // therefore call Close without a check.
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(nullptr, nullptr));
   EXPECT_EQ(NFC_INVALID_ARGUMENT, NfcFileDskOps.Sync(nullptr, nullptr));

   // A handle built on the stack with no disk behind it is enough for slots that compute from its
   // fields or refuse their arguments.
   NfcFileDskInfo info = {};
   NfcFileDskHandle h = {};
   h.info = &info;
   // The capacity is still 0 here, and progress is then 100 rather than a division by zero.
   EXPECT_EQ(100u, NfcFileDskOps.GetProgress(&h));
   info.capacity = 400;
   // 100 of 400 sectors gives 25 percent.
   h.curSector = 100;
   EXPECT_EQ(25u, NfcFileDskOps.GetProgress(&h));
   BitVector *bits = nullptr;
   EXPECT_EQ(NFC_INVALID_ARGUMENT,
             NfcFileDskOps.DiffAllocatedChunks(&h, "/parent", 0, 4096, 512, &bits, nullptr));
   EXPECT_EQ(NFC_INVALID_ARGUMENT,
             NfcFileDskOps.DiffAllocatedChunks(&h, nullptr, 0, 4096, 0, &bits, nullptr));
   // The first call has a chunk size of 3000 bytes, which is not a whole number of sectors. The
   // second has a valid size but asks for 0 bits. In both, bits must stay null so that the caller
   // has nothing to free.
   uint64_t numBits = 8;
   EXPECT_EQ(NFC_INVALID_ARGUMENT, NfcFileDskOps.GetAllocatedSectorChunksInRange(
                                      &h, 0, 0, 3000, 0, 0, 0, &numBits, &bits, nullptr));
   numBits = 0;
   EXPECT_EQ(NFC_INVALID_ARGUMENT, NfcFileDskOps.GetAllocatedSectorChunksInRange(
                                      &h, 0, 0, 4096, 0, 0, 0, &numBits, &bits, nullptr));
   EXPECT_EQ(nullptr, bits);

   NfcFileOpenParams p = Dest(0);
   p.sizeOnCreate = 0;
   char *created = nullptr;
   // Called directly, because Open with size 0 does not create but opens an existing disk. A size
   // of 0 and a null handle are validation errors.
   EXPECT_EQ(NFC_VALIDATION_ERROR,
             NfcFileDskCreateDisk(&h, mDir.File("z.tvdk").c_str(), &p, &created, nullptr));
   EXPECT_EQ(NFC_VALIDATION_ERROR,
             NfcFileDskCreateDisk(nullptr, mDir.File("z.tvdk").c_str(), &p, &created, nullptr));
   EXPECT_EQ(NFC_NOT_SUPPORTED, NfcFileDskOps.CreateSnapshot(&h, "s", nullptr));
}

/*
 * A forwarding table whose answers for keys, content ids, the split sparse create and the
 * hardware-version entry a test chooses; it records the binding-change hints.
 */
RuveDodError gKeyResult = RUVEDOD_SUCCESS;
// The answers are globals because the table holds plain function pointers: the lambdas cannot
// capture, so a test can only steer them from outside.
RuveDodError gCidResult = RUVEDOD_SUCCESS;
RuveDodError gCreateResult = RUVEDOD_SUCCESS;
RuveDodError gHwResult = RUVEDOD_SUCCESS;
RuveDodError gHintResult[2] = {RUVEDOD_SUCCESS, RUVEDOD_SUCCESS}; /* begin, complete */
std::vector<std::string> gHints;

// Starts from a copy of the default table, so entries that are not replaced reach the real
// library.
RuveDodWrapTable
ForwardingTable()
{
   RuveDodWrapTable t = RuveDodWrapTableDefault;
   // On a chosen error nothing is created; otherwise the call is passed on with its arguments
   // unchanged.
   t.CreateType7 = [](uint32_t a, RuveDodCryptoCreateParam *c, const char *p, uint64_t cap,
                      uint64_t g, RuveDodProgressFn fn, void *data) {
      return gCreateResult == RUVEDOD_SUCCESS
                ? RuveDodWrapTableDefault.CreateType7(a, c, p, cap, g, fn, data)
                : gCreateResult;
   };
   // Only the hardware-version key can be made to fail. Other keys go to the real database, and
   // with them the rest of an Open. The value is set to null on failure so that the caller finds
   // nothing to free.
   t.DBGet = [](DiskHandle handle, const char *key, char **value) {
      if (gHwResult != RUVEDOD_SUCCESS && strcmp(key, "virtualHWVersion") == 0) {
         *value = nullptr;
         return gHwResult;
      }
      return RuveDodWrapTableDefault.DBGet(handle, key, value);
   };
   // Both hints are recorded in call order and not passed on, so the path need not exist.
   t.ZindleHintBegin = [](const char *path, uint32_t a, uint32_t b) {
      gHints.push_back("begin " + std::string(path) + " " + std::to_string(a) + " " +
                       std::to_string(b));
      return gHintResult[0];
   };
   t.ZindleHintComplete = [](const char *path) {
      gHints.push_back("complete " + std::string(path));
      return gHintResult[1];
   };
   // The real library is never asked: success stands for an encrypted disk. The key safe is
   // allocated, because the receiver gets its own string to free.
   t.GetEncryptionKey = [](DiskHandle, char **keySafe, uint32_t *keyId) {
      if (gKeyResult == RUVEDOD_SUCCESS) {
         *keySafe = Mem_StrdupOrPanic("keysafe");
         *keyId = 1;
      }
      return gKeyResult;
   };
   t.GetContentID = [](DiskHandle handle, uint32_t *cid) {
      return gCidResult == RUVEDOD_SUCCESS ? RuveDodWrapTableDefault.GetContentID(handle, cid)
                                           : gCidResult;
   };
   return t;
}

const RuveDodWrapTable kForwarding = ForwardingTable();

/* Binds kForwarding over an unencrypted disk library that answers everything else itself. */
void
BindForwarding()
{
   // gKeyResult starts as RUVEDOD_SUCCESS, which would make each disk look encrypted and let plain
   // opens be refused, so it is changed before the table is bound.
   gKeyResult = RUVEDOD_NOTENCRYPTED;
   gCidResult = gCreateResult = gHwResult = RUVEDOD_SUCCESS;
   gHintResult[0] = gHintResult[1] = RUVEDOD_SUCCESS;
   gHints.clear();
   NfcRuveDodBindTable(&kForwarding);
}

TEST_F(NfcFileDskTest, EncryptedDiskNeedsTlsOrNoIO)
{
   const std::string path = mDir.File("enc.tvdk");
   {
      // The disk is created before the table is bound, so the create is not subject to the chosen
      // key answer.
      NfcFileOpenParams p = Dest(0);
      void *h = nullptr;
      char *created = nullptr;
      ASSERT_EQ(NFC_SUCCESS, Open(path, &p, &h, &created));
      TakeCreated(created);
      NfcFileDskOps.Close(h, nullptr);
   }
   NfcRuveDodBindTable(&kForwarding);
   // An encrypted disk is refused only if the connection is not secure and data will be read.
   // Either a secure connection or an open without I/O is enough, and a disk that is not encrypted
   // needs neither.
   const struct {
      uint8_t secure;
      uint8_t noIO;
      RuveDodError key;
      NfcErrorCode want;
   } cases[] = {
      {0, 0, RUVEDOD_SUCCESS, NFC_NOT_SUPPORTED},
      {1, 0, RUVEDOD_SUCCESS, NFC_SUCCESS},
      {0, 1, RUVEDOD_SUCCESS, NFC_SUCCESS},
      {0, 0, RUVEDOD_NOTENCRYPTED, NFC_SUCCESS},
   };
   for (const auto &c : cases) {
      gKeyResult = c.key;
      NfcFileOpenParams p = Source();
      p.secureConnection = c.secure;
      p.noIO = c.noIO;
      void *h = nullptr;
      EXPECT_EQ(c.want, Open(path, &p, &h)) << int(c.secure) << int(c.noIO);
      if (c.want != NFC_SUCCESS) {
         // A refused Open still fills in the handle, so the reason can be read from it before
         // Close.
         EXPECT_EQ(uint32_t{RUVEDOD_NOTSUPPORTED}, static_cast<NfcFileDskHandle *>(h)->lastError);
      }
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
   }
   gKeyResult = RUVEDOD_NOTENCRYPTED;

   /* A source whose content id cannot be read still opens; errDetail carries the error. */
   gCidResult = RUVEDOD_INVALIDDISK;
   NfcFileOpenParams p = Source();
   void *h = nullptr;
   uint64_t detail = 0;
   EXPECT_EQ(NFC_SUCCESS, Open(path, &p, &h, nullptr, &detail));
   // Success with a nonzero detail is the one sign of the problem for the caller, along with the
   // content id that stays at kNfcFileDskNone.
   EXPECT_EQ(NfcFile_PackRuveDodError(RUVEDOD_INVALIDDISK), detail);
   EXPECT_EQ(kNfcFileDskNone, static_cast<NfcFileDskHandle *>(h)->info->cid);
   NfcFileDskOps.Close(h, nullptr);
   gCidResult = RUVEDOD_SUCCESS;
   // Puts back the starting values, since these globals outlive the test.
   gKeyResult = RUVEDOD_SUCCESS;
}

// Open hands out a handle even when it fails, so that the error can be examined. The caller owns
// it and must close it in this case as well.
TEST_F(NfcFileDskTest, MissingDiskIsReleasedByClose)
{
   NfcFileOpenParams p = Source();
   void *h = nullptr;
   uint64_t detail = 0;
   EXPECT_EQ(NFC_FILE_MISSING, Open(mDir.File("none.tvdk"), &p, &h, nullptr, &detail));
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(NfcFile_PackRuveDodError(RUVEDOD_FILENOTFOUND), detail);
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
}

TEST_F(NfcFileDskTest, DatabaseChunksCloneAndTheReceivedContentId)
{
   const std::string path = mDir.File("db.tvdk");
   NfcFileOpenParams p = Dest(0);
   void *h = nullptr;
   char *created = nullptr;
   ASSERT_EQ(NFC_SUCCESS, Open(path, &p, &h, &created));
   TakeCreated(created);
   // Entries written through a handle can be read back through it before Close. The value from
   // DBGet is a copy that the caller frees.
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.DBSet(h, "tools.note", "seven", nullptr));
   char *value = nullptr;
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.DBGet(h, "tools.note", &value, nullptr));
   EXPECT_STREQ("seven", value);
   Mem_Free(value);
   char **keys = nullptr;
   // The result is an array that ends with a null pointer. The strings and the array are separate
   // allocations, which is why the loop below does not stop at the match: it must free the
   // remaining keys too.
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.DBEnum(h, &keys));
   bool found = false;
   for (char **k = keys; k != nullptr && *k != nullptr; k++) {
      found = found || strcmp(*k, "tools.note") == 0;
      Mem_Free(*k);
   }
   Mem_Free(keys);
   EXPECT_TRUE(found);

   std::vector<uint8_t> data(64 * 1024, 0xA5);
   ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Pwrite(h, data.data(), data.size(), 0, nullptr, nullptr));
   BitVector *bits = nullptr;
   // 1 MiB in chunks of 64 KiB is 16 bits. The write filled exactly the first chunk, so a single
   // bit may be set.
   uint64_t numBits = kSize / (64 * 1024);
   ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.GetAllocatedSectorChunksInRange(
                             h, 0, 0, 64 * 1024, 0, 0, 0, &numBits, &bits, nullptr));
   ASSERT_NE(nullptr, bits);
   EXPECT_EQ(1u, BitVector_PopCount(bits));
   Mem_Free(bits);

   /* A destination's received content id is stamped on the disk at Close. */
   static_cast<NfcFileDskHandle *>(h)->info->cid = 0x1234567;
   // The clone is made while the source is still open and before its new content id is stamped,
   // which happens at the Close that follows.
   const std::string copy = mDir.File("copy.tvdk");
   NfcFileOpenParams cp = Dest(0);
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Clone(h, copy.c_str(), &cp, nullptr, nullptr, nullptr));
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));

   NfcFileOpenParams src = Source();
   ASSERT_EQ(NFC_SUCCESS, Open(path, &src, &h));
   EXPECT_EQ(0x1234567u, static_cast<NfcFileDskHandle *>(h)->info->cid);
   NfcFileDskOps.Close(h, nullptr);
   ASSERT_EQ(NFC_SUCCESS, Open(copy, &src, &h));
   // The copy must hold the data itself, not just have the right size, so the 64 KiB written to
   // the source are read from it.
   std::vector<uint8_t> back(data.size());
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Pread(h, back.data(), back.size(), 0, nullptr, nullptr));
   EXPECT_EQ(data, back);
   NfcFileDskOps.Close(h, nullptr);
}

TEST_F(NfcFileDskTest, RdmCloneClosesTheSourceOnceAndKeepsItsContentId)
{
   const std::string path = mDir.File("rdm.tvdk");
   NfcFileOpenParams p = Dest(0);
   void *h = nullptr;
   char *created = nullptr;
   ASSERT_EQ(NFC_SUCCESS, Open(path, &p, &h, &created));
   TakeCreated(created);
   // Read before the clone, because the clone closes the source disk and the id could not be asked
   // for afterwards.
   uint32_t cid = 0;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             Nfc_RuveDod_GetContentID(static_cast<NfcFileDskHandle *>(h)->disk, &cid));
   const std::string dstPath = mDir.File("rdm2.tvdk");
   NfcFileOpenParams dst = Dest(NFC_CONV_RDM);
   // /dev/null is a character device and not a disk, so the library may refuse the mapping. The
   // test accepts both outcomes and checks what must hold in each.
   dst.devicePath = "/dev/null";
   uint64_t detail = 1;
   const NfcErrorCode code =
      NfcFileDskOps.Clone(h, dstPath.c_str(), &dst, nullptr, nullptr, &detail);
   /* Whatever the disk library answers, the source is closed and Close skips it. */
   EXPECT_EQ(0, static_cast<NfcFileDskHandle *>(h)->opened);
   // The native handle is gone as well, so a caller cannot go on using a disk that is already
   // closed.
   EXPECT_EQ(nullptr, NfcFileDskOps.GetNativeHandle(h));
   /* Later operations on the handle fail cleanly: the disk they would use is gone. */
   std::vector<uint8_t> sector(512);
   // A read on the closed handle completes through its callback once, with an error, just as a
   // refused read on an open disk does.
   Done done;
   NfcFileDskOps.Pread(h, sector.data(), 512, 0, Done::Record, &done);
   EXPECT_EQ(1, done.calls);
   EXPECT_NE(0u, done.code);
   EXPECT_NE(NFC_SUCCESS, NfcFileDskOps.Pwrite(h, sector.data(), 512, 0, nullptr, nullptr));
   EXPECT_NE(NFC_SUCCESS, NfcFileDskOps.Sync(h, nullptr));
   char *value = nullptr;
   EXPECT_NE(NFC_SUCCESS, NfcFileDskOps.DBSet(h, "tools.note", "x", nullptr));
   EXPECT_NE(NFC_SUCCESS, NfcFileDskOps.DBGet(h, "uuid", &value, nullptr));
   // Failed queries must leave their output pointers null, here and for the bitmap below, so the
   // caller does not free something that was never allocated.
   EXPECT_EQ(nullptr, value);
   uint64_t numBits = 4;
   BitVector *bits = nullptr;
   EXPECT_NE(NFC_SUCCESS, NfcFileDskOps.GetAllocatedSectorChunksInRange(
                             h, 0, 0, 65536, 0, 0, 0, &numBits, &bits, nullptr));
   EXPECT_EQ(nullptr, bits);
   // The stream slots report failure as -1 and not as an error code.
   EXPECT_EQ(-1, NfcFileDskOps.Read(h, sector.data(), sector.size()));
   // Close releases the handle but must not close the disk a second time; opened being 0 tells it
   // so.
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
   if (code == NFC_SUCCESS) {
      EXPECT_EQ(0u, detail);
      NfcFileOpenParams src = Source();
      // The mapping is opened without I/O, as the test only needs its content id. It must equal
      // the one read from the source before the clone.
      src.noIO = 1;
      ASSERT_EQ(NFC_SUCCESS, Open(dstPath, &src, &h));
      EXPECT_EQ(cid, static_cast<NfcFileDskHandle *>(h)->info->cid);
      NfcFileDskOps.Close(h, nullptr);
   } else {
      EXPECT_NE(0u, detail);
   }
   /* The source was closed cleanly: it opens again. */
   NfcFileOpenParams src = Source();
   // This would fail if the clone had left the source locked or damaged.
   ASSERT_EQ(NFC_SUCCESS, Open(path, &src, &h));
   NfcFileDskOps.Close(h, nullptr);
}

/* Makes path as a split sparse disk whose first 4 KiB hold 0xA5. */
void
MakeDiskWithData(const std::string &path)
{
   // No conversion flags, which gives the split sparse layout. A failed assertion leaves only this
   // helper, not the test that called it.
   NfcFileOpenParams p = {};
   p.sizeOnCreate = kSize;
   void *h = nullptr;
   char *created = nullptr;
   ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.Open(path.c_str(), 0, nullptr, &h, &p, &created, nullptr));
   Mem_Free(created);
   std::vector<uint8_t> data(4096, 0xA5);
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Pwrite(h, data.data(), 4096, 0, nullptr, nullptr));
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
}

TEST_F(NfcFileDskTest, OverwriteReplacesAnExistingDisk)
{
   const std::string path = mDir.File("ow.tvdk");
   // The old disk holds 0xA5 at the start, so leftovers from it would be seen in the new one.
   MakeDiskWithData(path);
   NfcFileOpenParams p = Dest(NFC_CONV_OVERWRITE);
   void *h = nullptr;
   char *created = nullptr;
   ASSERT_EQ(NFC_SUCCESS, Open(path, &p, &h, &created));
   EXPECT_EQ(path, TakeCreated(created));
   // Filled with 1 so that zeros in it can only come from the read.
   std::vector<uint8_t> back(4096, 1);
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Pread(h, back.data(), 4096, 0, nullptr, nullptr));
   EXPECT_EQ(std::vector<uint8_t>(4096, 0), back) << "the old disk's data survived";
   EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));

   /* A create that fails after the old disk is gone reports its own failure. */
   BindForwarding();
   const struct {
      RuveDodError create;
      NfcErrorCode want;
   } cases[] = {
      {RUVEDOD_SYSTEM | (28u << 16), NFC_NO_DISKSPACE},
      {RUVEDOD_FILEEXISTS, NFC_PATH_EXISTS},
      {RUVEDOD_PERMISSIONS, NFC_NO_PERMISSION},
   };
   for (const auto &c : cases) {
      const std::string path = mDir.File("ow" + std::to_string(c.create) + ".tvdk");
      // gCreateResult is still RUVEDOD_SUCCESS at this point, so the old disk is really created.
      // The chosen error is set only afterwards and cleared again before the next case.
      MakeDiskWithData(path);
      gCreateResult = c.create;
      p = Dest(NFC_CONV_OVERWRITE);
      h = nullptr;
      created = nullptr;
      uint64_t detail = 0;
      EXPECT_EQ(c.want, Open(path, &p, &h, &created, &detail)) << std::hex << c.create;
      // No name is handed out for a disk that was not made, so the caller has nothing to free.
      EXPECT_EQ(nullptr, created);
      EXPECT_EQ(NfcFile_PackRuveDodError(c.create), detail);
      // The handle is there despite the failure and carries the unpacked library error, while
      // opened stays 0 so that Close does not touch a disk.
      ASSERT_NE(nullptr, h);
      EXPECT_EQ(c.create, static_cast<NfcFileDskHandle *>(h)->lastError);
      EXPECT_EQ(0, static_cast<NfcFileDskHandle *>(h)->opened);
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
      gCreateResult = RUVEDOD_SUCCESS;
      // The old disk was deleted before the create was tried, and the failed create left nothing
      // in its place.
      EXPECT_FALSE(std::filesystem::exists(path));
   }
}

// Counts calls in the int behind data. The test passes it to prove that the hints report no
// progress.
bool
ProgressCalls(void *data, int)
{
   ++*static_cast<int *>(data);
   return true;
}

TEST_F(NfcFileDskTest, BindingChangeSendsBeginThenComplete)
{
   BindForwarding();
   // The number given to PrepareForBindingChange arrives as the first value of the begin hint, and
   // the second one is 0. The complete hint has only the path.
   const std::string begin = "begin /ds/b.tvdk 7 0";
   const std::string complete = "complete /ds/b.tvdk";
   const struct {
      RuveDodError begin;
      RuveDodError complete;
      NfcErrorCode want;
      // The expected hints in order. The complete hint follows a successful begin even when it
      // then fails itself, and its error becomes the result through the full mapping:
      // RUVEDOD_FILEEXISTS gives NFC_PATH_EXISTS.
      std::vector<std::string> calls;
   } cases[] = {
      {RUVEDOD_SUCCESS, RUVEDOD_SUCCESS, NFC_SUCCESS, {begin, complete}},
      /* No complete hint for a begin the disk library refused. */
      {RUVEDOD_FILENOTFOUND, RUVEDOD_SUCCESS, NFC_FILE_MISSING, {begin}},
      {RUVEDOD_SUCCESS, RUVEDOD_FILEIO | (4u << 12), NFC_FILE_LOCKED, {begin, complete}},
      {RUVEDOD_SUCCESS, RUVEDOD_FILEEXISTS, NFC_PATH_EXISTS, {begin, complete}},
   };
   for (const auto &c : cases) {
      // The log is shared by the cases, so it is emptied before each one.
      gHints.clear();
      gHintResult[0] = c.begin;
      gHintResult[1] = c.complete;
      int progress = 0;
      EXPECT_EQ(c.want, NfcFileDskOps.PrepareForBindingChange("/ds/b.tvdk", 7, ProgressCalls,
                                                              &progress));
      EXPECT_EQ(c.calls, gHints);
      EXPECT_EQ(0, progress);
   }
}

TEST_F(NfcFileDskTest, HardwareVersionComesFromTheDiskDatabase)
{
   const std::string path = mDir.File("hw.tvdk");
   // Made before the forwarding table is bound, so the real library does the create. The cases
   // then rewrite one entry of this same disk.
   MakeDiskWithData(path);
   BindForwarding();
   const struct {
      const char *value;
      RuveDodError get;
      uint32_t want;
   } cases[] = {
      {"17", RUVEDOD_SUCCESS, 17},
      {"4294967294", RUVEDOD_SUCCESS, 4294967294u},
      /* What is not a 32-bit decimal number leaves the version unknown. */
      {"abc", RUVEDOD_SUCCESS, kNfcFileDskNone},
      {"12x", RUVEDOD_SUCCESS, kNfcFileDskNone},
      {"-3", RUVEDOD_SUCCESS, kNfcFileDskNone},
      {"4294967296", RUVEDOD_SUCCESS, kNfcFileDskNone},
      {"", RUVEDOD_SUCCESS, kNfcFileDskNone},
      /* A failed query is kept in lastError; the open still succeeds. */
      {"17", RUVEDOD_INVAL, kNfcFileDskNone},
   };
   for (const auto &c : cases) {
      // No size and not read-only: this opens the existing disk for writing, so that the entry can
      // be changed.
      NfcFileOpenParams w = {};
      void *h = nullptr;
      ASSERT_EQ(NFC_SUCCESS, Open(path, &w, &h));
      ASSERT_EQ(NFC_SUCCESS, NfcFileDskOps.DBSet(h, "virtualHWVersion", c.value, nullptr));
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));

      // Set after the entry has been written and cleared right after the Open, so that only the
      // query made during Open can fail.
      gHwResult = c.get;
      NfcFileOpenParams src = Source();
      ASSERT_EQ(NFC_SUCCESS, Open(path, &src, &h)) << c.value;
      gHwResult = RUVEDOD_SUCCESS;
      NfcFileInfo info = {};
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.GetFileInfo(h, &info));
      const uint32_t hw = info.u.disk.hwVersion; /* packed: copied before the check */
      EXPECT_EQ(c.want, hw) << "'" << c.value << "'";
      // Text that is not a number leaves lastError at success, since the query itself worked. Only
      // the failed query appears there, and the version alone cannot tell the two apart.
      EXPECT_EQ(c.get, static_cast<NfcFileDskHandle *>(h)->lastError);
      EXPECT_EQ(NFC_SUCCESS, NfcFileDskOps.Close(h, nullptr));
   }
}

} // namespace
