/*
 * Child disks end to end over hosted sparse parents: what a child reads and records (its CIDs,
 * its hint, its type), the type rules, the parent refusals, the clean-up by name after too
 * many open files, the parameter block derived from a parent, siblings, the native snapshot
 * of a plain file, and a combine of two children killed between its CID writes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "platform/platformSyscall.h"
#include "ruvedod/link/chain.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/ctkFile.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/server_process.h"

namespace {

constexpr uint64_t kSectors = 8192; /* 4 MiB */
// Logged puts this in front of each expected line, so the expectations below hold only the rest,
// up to and including the newline.
const char kCreateLog[] = "RUVEDOD-LIB_CREATE   : ";

using GzaTest::ReadFileText;

bool Exists(const std::string &path)
{
   return std::filesystem::exists(path);
}

/* The value of a descriptor line "key=value" (quotes dropped); "" when absent. */
std::string DescValue(const std::string &text, const std::string &key)
{
   // The leading newline keeps a search for "CID" from matching inside "parentCID=". It also means
   // that a key on the very first line of the text is not found.
   const size_t at = text.find("\n" + key + "=");
   if (at == std::string::npos) {
      return "";
   }
   // The 2 skips the newline before the key and the '=' after it.
   const size_t start = at + key.size() + 2;
   // On a last line without a newline, find gives npos and the length becomes huge, which substr
   // cuts to the rest of the text.
   std::string value = text.substr(start, text.find('\n', start) - start);
   // Only the opening quote is tested; the last character is dropped as its partner, so a quoted
   // value must end its line.
   if (value.size() >= 2 && value.front() == '"') {
      value = value.substr(1, value.size() - 2);
   }
   return value;
}

// The 7 * i part repeats every 256 bytes and would make all sectors alike; i / 4099 shifts it at
// steps that do not fall on sector borders, so data read from a wrong place can show. With seed
// 0x10, byte 0 is 0x10, byte 1 is 0x17 and byte 4099 is 0x26, where the first part alone would
// give 0x25.
std::vector<uint8_t> Pattern(uint64_t sectors, uint8_t seed)
{
   std::vector<uint8_t> bytes(sectors * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 4099);
   }
   return bytes;
}

// Works on real files through the public calls. Write and Read open and close the disk each time,
// so a descriptor read with ReadFileText between two calls shows what the closed disk left on
// file.
class ChildTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      // An ASSERT leaves only the test body, and this still runs, so a replaced platform call
      // cannot reach the next test.
      Platform_SyscallRestoreAll();
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }

   /* A base disk of type 2 (or another hosted type) holding data in its first half. */
   std::string Base(const std::string &name, uint32_t type = RUVEDOD_CREATE_SPARSE_SINGLE)
   {
      const std::string path = mDir.File(name);
      RuveDodCreateParam param = {};
      param.createType = type;
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.fileName = const_cast<char *>(path.c_str());
      // Capacity lives in a different union member for each kind, so the type decides which one
      // may be filled in.
      if (type == RUVEDOD_CREATE_FLAT_SINGLE) {
         param.u.flat.capacity = kSectors;
         param.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
      } else {
         param.u.sparse.capacity = kSectors;
         param.u.sparse.grainSize = 128;
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr)) << path;
      // The upper half stays unwritten, so later reads through children cover both stored data and
      // sectors that were never allocated.
      Write(path, 0, Pattern(kSectors / 2, 0x10));
      return path;
   }
   // The length is taken from the buffer, which has to be a whole number of 512-byte sectors.
   // Opening with the parent chain lets the same helper write to base disks and children.
   void Write(const std::string &path, uint64_t sector, const std::vector<uint8_t> &bytes)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT,
                                              nullptr, &h))
         << path;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Write(h, sector, bytes.size() / 512, bytes.data(), nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   }
   std::vector<uint8_t> Read(const std::string &path, uint32_t flags = RUVEDOD_OPEN_RDONLY)
   {
      // The fill makes sectors that the read did not touch differ from zeros and, after a failed
      // open, from real data.
      std::vector<uint8_t> bytes(kSectors * 512, 0xEE);
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(),
                                              RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT | flags,
                                              nullptr, &h))
         << path;
      if (h != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(h, 0, kSectors, bytes.data(), nullptr, nullptr));
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      }
      return bytes;
   }
   /* The parent opened as the child create opens it: without I/O, read-only. */
   DiskHandle OpenParent(const std::string &path)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Open(path.c_str(), RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, nullptr, &h))
         << path;
      return h;
   }
   // Goes through the whole public path: open the parent, create, close. The create's error is
   // returned instead of checked, since many callers expect a refusal.
   RuveDodError Child(const std::string &parent, const std::string &child,
                      uint32_t type = RUVEDOD_CREATE_SPARSE_SINGLE, uint32_t flags = 0,
                      uint64_t maxExtent = 0)
   {
      DiskHandle h = OpenParent(parent);
      // OpenParent has already recorded the failure, so this only avoids a create on a null
      // handle.
      if (h == nullptr) {
         return RUVEDOD_INVAL;
      }
      RuveDodCreateParam param = {};
      param.createType = type;
      param.createFlags = flags;
      param.fileName = const_cast<char *>(child.c_str());
      // The size counts sectors and matters for the split type; the other callers leave it 0.
      param.u.sparse.maxExtentSize = maxExtent;
      const RuveDodError err = RuveDod_CreateChild(h, &param, nullptr, nullptr);
      // The create may need a grain size for its own work, but it must not leave that in the block
      // passed in, which went in as 0.
      EXPECT_EQ(0u, param.u.sparse.grainSize) << "the caller's block comes back";
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      return err;
   }
   bool Logged(const std::string &line)
   {
      for (const std::string &logged : GzaTest::LoggedLines()) {
         if (logged == kCreateLog + line) {
            return true;
         }
      }
      return false;
   }

   GzaTest::ScratchDir mDir;
};

// Builds base, mid and top in turn. What is checked at each step is which CID the new child
// records and that it reads the same as the disk below it.
TEST_F(ChildTest, ChildrenReadAsTheirParentAndRecordItsIdentity)
{
   const std::string base = Base("base.tvdk");
   const std::string mid = mDir.File("mid.tvdk");
   const std::string top = mDir.File("top.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, Child(base, mid));
   const std::string baseText = ReadFileText(base);
   const std::string midText = ReadFileText(mid);
   // A child without writes of its own has the content of its parent, so its CID, its parentCID
   // and the parent's CID are all equal.
   EXPECT_EQ(DescValue(baseText, "CID"), DescValue(midText, "CID")) << midText;
   EXPECT_EQ(DescValue(baseText, "CID"), DescValue(midText, "parentCID")) << midText;
   EXPECT_EQ("base.tvdk", DescValue(midText, "parentFileNameHint")) << midText;
   EXPECT_EQ("sparseSingleFile", DescValue(midText, "createType")) << midText;
   EXPECT_EQ(Read(base), Read(mid));
   const std::string packed = mDir.File("packed.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, Child(base, packed, RUVEDOD_CREATE_STREAM_PACKED));
   EXPECT_EQ("streamPacked", DescValue(ReadFileText(packed), "createType"));
   EXPECT_EQ(Read(base), Read(packed));

   /* A split child over the written child: it holds the top CID of its whole parent chain. */
   const std::vector<uint8_t> midData = Pattern(300, 0x55);
   // This write gives mid new content, so top must record mid's present CID and not the one mid
   // shared with base.
   Write(mid, 1000, midData);
   ASSERT_EQ(RUVEDOD_SUCCESS, Child(mid, top, RUVEDOD_CREATE_SPARSE_SPLIT, 0, 2048));
   const std::string topText = ReadFileText(top);
   EXPECT_EQ(DescValue(ReadFileText(mid), "CID"), DescValue(topText, "parentCID")) << topText;
   EXPECT_EQ("sparseSplit", DescValue(topText, "createType")) << topText;
   // 8192 sectors in extents of 2048 make four extent files, so s004 is the last one.
   EXPECT_TRUE(Exists(mDir.File("top-s004.tvdk")));
   std::vector<uint8_t> expected = Read(base);
   // The expected content is built as the chain should resolve it: base first, then mid's 300
   // sectors laid over it from sector 1000.
   std::copy(midData.begin(), midData.end(), expected.begin() + 1000 * 512);
   EXPECT_EQ(expected, Read(top));

   /* The child takes its writes; its parents keep theirs. */
   const std::vector<uint8_t> topData = Pattern(kSectors / 4, 0x99);
   // Sectors 4096 to 6143 are the whole third extent of top and lie in the half that base never
   // stored, so these bytes can only come from top.
   Write(top, kSectors / 2, topData);
   std::copy(topData.begin(), topData.end(), expected.begin() + (kSectors / 2) * 512);
   EXPECT_EQ(expected, Read(top));
   // Only the CID moves with a write; parentCID still names the content top was made over.
   EXPECT_NE(DescValue(ReadFileText(top), "CID"), DescValue(ReadFileText(top), "parentCID"));
   // The comparison covers the whole base file with its data, since a single-file sparse disk
   // keeps its descriptor inside, and it spans all the writes to mid and top.
   EXPECT_EQ(baseText, ReadFileText(base));
}

TEST_F(ChildTest, TheHintIsTheShortestPathThatFindsTheParent)
{
   ASSERT_TRUE(std::filesystem::create_directory(mDir.File("sub")));
   ASSERT_TRUE(std::filesystem::create_directory(mDir.File("other")));
   const std::string beside = Base("beside.tvdk");
   const std::string below = Base("sub/below.tvdk");
   // The hint is relative when the parent lies in the child's directory or below it. From "other"
   // it is the full path, even though a path through ".." would reach the parent too.
   struct Case {
      std::string parent;
      std::string child;
      std::string hint;
   } cases[] = {
      {beside, mDir.File("c1.tvdk"), "beside.tvdk"},
      {below, mDir.File("c2.tvdk"), "sub/below.tvdk"},
      {beside, mDir.File("other/c3.tvdk"), beside},
      {below, mDir.File("other/c4.tvdk"), below},
   };
   for (const Case &c : cases) {
      ASSERT_EQ(RUVEDOD_SUCCESS, Child(c.parent, c.child)) << c.child;
      EXPECT_EQ(c.hint, DescValue(ReadFileText(c.child), "parentFileNameHint")) << c.child;
      // The hint has to work as well as look right: this read opens the parent through it.
      EXPECT_EQ(Read(c.parent), Read(c.child)) << c.child;
   }
}

/* A parent of any create type: a flat extent under a descriptor that names the type. */
std::string TypedParent(GzaTest::ScratchDir &dir, const std::string &name, const char *type,
                        const std::string &section = "")
{
   // The temporary stream closes at the end of the statement, so the empty file exists before
   // truncate gives it the 2048 sectors that the extent line below promises.
   std::ofstream(dir.File(name + ".flat"), std::ios::binary | std::ios::trunc);
   EXPECT_EQ(0, truncate(dir.File(name + ".flat").c_str(), 2048 * 512));
   // Written by hand so that a test can name a create type it could not build here. This stream
   // too is closed before the path is returned.
   std::ofstream(dir.File(name + ".tvdk"), std::ios::binary | std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=00000001\n"
      << "parentCID=ffffffff\ncreateType=\"" << type << "\"\n\nRW 2048 FLAT \"" << name
      << ".flat\" 0\n" << section << "\n#DDB\n\nddb.adapterType = \"ide\"\n";
   return dir.File(name + ".tvdk");
}

// Each parent type is paired with a child type, and a refused pair must fail with its own line and
// leave no file under the child's name.
TEST_F(ChildTest, TypeRulesRefuseBeforeAnyFile)
{
   // A null line marks the one pair that the rules accept; its create still fails, but later and
   // for another reason.
   struct Case {
      const char *parentType;
      uint32_t childType;
      const char *line;
   } cases[] = {
      {"nativeDelta", RUVEDOD_CREATE_NATIVE_SPACE_SPARSE,
       "nativeSpaceSparse cannot be a child of nativeDelta\n"},
      {"nativeSpaceSparse", RUVEDOD_CREATE_SPARSE_SINGLE,
       "sparseSingleFile cannot be a child of nativeSpaceSparse\n"},
      {"nativeFlat", RUVEDOD_CREATE_NATIVE_NEBB_SPARSE, nullptr},
      {"flatSingle", RUVEDOD_CREATE_LEGACY_SPARSE, "Invalid child type (4)\n"},
      {"flatSingle", RUVEDOD_CREATE_FLAT_SINGLE, "Child type makes no sense (3)\n"},
      {"flatSingle", RUVEDOD_CREATE_TRANSPORT_PLUGIN, "Child type makes no sense (24)\n"},
      {"legacyFlatSplit", RUVEDOD_CREATE_SPARSE_SINGLE, "Parent type makes no sense (5)\n"},
   };
   char name[16];
   int n = 0;
   for (const Case &c : cases) {
      snprintf(name, sizeof name, "p%d", n);
      const std::string parent = TypedParent(mDir, name, c.parentType);
      // The counter moves on only here, so p0 goes with c0 and p1 with c1, and no case meets the
      // files of an earlier one.
      snprintf(name, sizeof name, "c%d.tvdk", n++);
      const std::string child = mDir.File(name);
      // Each line has to come from its own case, not from an earlier one.
      GzaTest::LoggedLines().clear();
      const RuveDodError err = Child(parent, child, c.childType);
      if (c.line == nullptr) {
         /* The rules let it through: the native builder stops on this platform, not them. */
         EXPECT_FALSE(Logged("nativeNebbSparse cannot be a child of nativeFlat\n"));
         EXPECT_NE(RUVEDOD_SUCCESS, err);
      } else {
         EXPECT_EQ(RUVEDOD_INVAL, err) << c.line;
         EXPECT_TRUE(Logged(c.line)) << c.line;
      }
      EXPECT_FALSE(Exists(child)) << child;
   }
}

// A child of a tracked disk gets a tracking file named after itself, and that file starts from the
// parent's state.
TEST_F(ChildTest, ATrackedParentsChildTracksInAFileOfItsOwn)
{
   std::ofstream(mDir.File("base.flat"), std::ios::binary | std::ios::trunc).close();
   ASSERT_EQ(0, truncate(mDir.File("base.flat").c_str(), kSectors * 512));
   const std::string base = mDir.File("base.tvdk");
   // The descriptor names base-ctk.tvdk but the test does not create it; ReadCtk below depends on
   // the library having made it by the end of the write.
   std::ofstream(base, std::ios::binary | std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=0000abcd\n"
      << "parentCID=ffffffff\ncreateType=\"custom\"\n\nRW " << kSectors
      << " FLAT \"base.flat\" 0\n\n# Change Tracking File\nchangeTrackPath=\"base-ctk.tvdk\"\n";
   // Puts a change at the start of the disk, so that the parent's first entry reflects a write
   // before the two tracking files are compared.
   Write(base, 0, Pattern(128, 0x31));
   const RuveDodTest::CtkFile parentCtk = RuveDodTest::ReadCtk(mDir.File("base-ctk.tvdk"));

   const std::string child = mDir.File("child.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, Child(base, child));
   EXPECT_EQ("child-ctk.tvdk", DescValue(ReadFileText(child), "changeTrackPath"));
   const RuveDodTest::CtkFile childCtk = RuveDodTest::ReadCtk(mDir.File("child-ctk.tvdk"));
   // Same identity, same number of blocks and same first entry: the child carries the parent's
   // tracking on and does not begin a new one.
   EXPECT_EQ(parentCtk.Uuid(), childCtk.Uuid());
   EXPECT_EQ(parentCtk.NumBlocks(), childCtk.NumBlocks());
   EXPECT_EQ(parentCtk.Entry(0), childCtk.Entry(0));
   // The child's file is an addition; the parent still points at its own.
   EXPECT_EQ("base-ctk.tvdk", DescValue(ReadFileText(base), "changeTrackPath"));

   /* Tracking can be carried only by a child type that has it: the legacy type has not. */
   const std::string legacy =
      TypedParent(mDir, "legacy", "legacySparse",
                  "\n# Change Tracking File\nchangeTrackPath=\"legacy-ctk.tvdk\"\n");
   GzaTest::LoggedLines().clear();
   // The type pair itself passes the rules, as the expected line comes from the tracking step, and
   // that step has to fail before old.tvdk is created.
   EXPECT_EQ(RUVEDOD_INVAL, Child(legacy, mDir.File("old.tvdk"), RUVEDOD_CREATE_LEGACY_SPARSE));
   EXPECT_TRUE(Logged("RuveDodCreateChildSparse: Block Tracker pre-child creation failed: " +
                      std::string(RuveDod_Err2String(RUVEDOD_INVAL)) + "\n"));
   EXPECT_FALSE(Exists(mDir.File("old.tvdk")));
}

// The same parameter block is used twice, first without a key ring and then with one.
TEST_F(ChildTest, AnEncryptedChildNeedsAKeyRingAndIsNeverMadePlain)
{
   const std::string base = Base("base.tvdk");
   const std::string child = mDir.File("child.tvdk");
   RuveDodCryptoCreateParam *crypto = RuveDodCryptoCreateParamNew(1);
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
   param.fileName = const_cast<char *>(child.c_str());
   param.cryptoParam = crypto;
   DiskHandle h = OpenParent(base);
   ASSERT_NE(nullptr, h);
   // Asking for encryption without a ring is an error. Going on would give an unencrypted child to
   // a caller who asked for an encrypted one.
   EXPECT_EQ(RUVEDOD_NOKEY, RuveDod_CreateChild(h, &param, nullptr, nullptr));
   EXPECT_TRUE(Logged("RuveDod_CreateChild: Failed to create crypto param for child disk: " +
                      std::string(RuveDod_Err2String(RUVEDOD_NOKEY)) + " (29).\n"));

   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring));
   ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassphrase(ring, "pw", "AES-128"));
   // The ring stays with the test, which destroys it at the end, after the parameter block that
   // refers to it has been freed.
   RuveDodCryptoCreateParamSetRing(crypto, ring);
   // Handle and block are the ones from the refused call, so a refusal has to leave both usable.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateChild(h, &param, nullptr, nullptr));
   // After the call the block holds what belongs to the new child, while the helper cache made
   // along the way must be gone again.
   EXPECT_NE(nullptr, crypto->keySafe) << "a key safe of the ring for the child";
   EXPECT_EQ(nullptr, crypto->keyCache) << "the data-key cache made for the call is dropped";
   // The file itself has to show that the child is encrypted; success of the call alone would not.
   EXPECT_NE(std::string::npos, ReadFileText(child).find("encryptionKeys=\""));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   RuveDodCryptoCreateParamFree(crypto);
   KeySafeUserRing_Destroy(ring);
}

// The refusals depend on entries in the parent's disk database, so one base disk serves all cases.
TEST_F(ChildTest, ParentRefusals)
{
   const std::string base = Base("base.tvdk");
   struct Case {
      const char *key;
      const char *value;
      RuveDodError error;
      const char *line;
   } cases[] = {
      {"iofilters.dirty", "spif:a", RUVEDOD_DIRTY,
       "RuveDod_CreateChild: Failed to create child disk: The disk state is inconsistent "
       "(79).\n"},
      {"digestFilename", "base-digest.tvdk", RUVEDOD_INVAL,
       "RuveDod_CreateChild: could not open digest for disk.\n"},
   };
   for (const Case &c : cases) {
      DiskHandle h = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(base.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
      // The entry is set through the library and the disk closed again, so the create meets it as
      // stored on file.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(h, c.key, c.value));
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(c.error, Child(base, mDir.File("child.tvdk"))) << c.key;
      EXPECT_TRUE(Logged(c.line)) << c.line;
      EXPECT_FALSE(Exists(mDir.File("child.tvdk")));
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(base.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
      // Taken out again so that the next case is refused for its own entry and not for this one.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBRemove(h, c.key));
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   }
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_CreateChild(nullptr, nullptr, nullptr, nullptr));
}

// Kept at file level because the replacement for open is a plain function and has no argument
// through which a test could hand it state.
std::string gFailPath;
// Counts opens of names beginning with E in the child's .lck directory, which is how the hook
// below tells the create from the reopen. It has to be 0 before each create.
int gLocksTaken = 0;

/*
 * The create takes the new disk's lock once; the reopen of its post-create takes it a second
 * time, and then finds the process out of descriptors.
 */
int OutOfDescriptorsOpen(const char *path, int flags, mode_t mode)
{
   const std::string name = path;
   // Counts a lock attempt before passing it on, so the second attempt already arms the failure
   // below.
   if (name.rfind(gFailPath + ".lck/E", 0) == 0) {
      // With the count at 1 the create's own opens go through; at 2 the next open of the child
      // without O_CREAT fails with EMFILE.
      gLocksTaken++;
   } else if (name == gFailPath && (flags & O_CREAT) == 0 && gLocksTaken >= 2) {
      errno = EMFILE;
      return -1;
   }
   // All other opens, those of the parent and of the extents included, reach the real call.
   return Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags, mode);
}

// When the reopen runs out of descriptors, the child can no longer be opened to be deleted, so its
// files have to be removed by their names.
TEST_F(ChildTest, TooManyOpenFilesRemovesTheSplitChildByName)
{
   const std::string base = Base("base.tvdk");
   const std::string child = mDir.File("child.tvdk");
   gFailPath = child;
   gLocksTaken = 0;
   // On for the split child only; the single-file child further down is expected to leave its line
   // with the channel off.
   Log_SetChannel(1544, true);
   GzaTest::LoggedLines().clear();
   gLocksTaken = 0;
   // Installed after the base disk is built, and undone right after the create, so that only the
   // create sees it.
   ASSERT_TRUE(Platform_SyscallReplace("open", OutOfDescriptorsOpen));
   const RuveDodError err = Child(base, child, RUVEDOD_CREATE_SPARSE_SPLIT, 0, 2048);
   Platform_SyscallRestoreAll();
   Log_SetChannel(1544, false);
   EXPECT_EQ(RUVEDOD_TOOMANYOPENFILES, RuveDod_ErrorCode(err));
   EXPECT_TRUE(Logged("Unlinking '" + child + "'\n"));
   // The descriptor and its four extents, 8192 / 2048 = 4: removing the descriptor alone would
   // leave four files behind.
   for (const char *name : {"child.tvdk", "child-s001.tvdk", "child-s002.tvdk",
                            "child-s003.tvdk", "child-s004.tvdk"}) {
      EXPECT_FALSE(Exists(mDir.File(name))) << name;
   }
   /* The same after a single-file child: only its name, with the line that says so. */
   GzaTest::LoggedLines().clear();
   // With the old count of 2 or more, the first open of the child without O_CREAT would already
   // fail, before its create had come to the reopen.
   gLocksTaken = 0;
   ASSERT_TRUE(Platform_SyscallReplace("open", OutOfDescriptorsOpen));
   EXPECT_EQ(RUVEDOD_TOOMANYOPENFILES, RuveDod_ErrorCode(Child(base, child)));
   Platform_SyscallRestoreAll();
   EXPECT_TRUE(Logged("RuveDodCreateChildUnlink: Too many errors occurred on a non-2GB/non-kravo "
                      "sparse file.Unlinking only '" + child + "'.\n"));
   EXPECT_FALSE(Exists(child));
}

/* A file system whose files stop one byte short of 1 MiB. */
long SmallFilesPathconf(const char *path, int name)
{
   // _PC_FILESIZEBITS counts the bits of a signed file size. With 21 of them the largest size is
   // 2^20 - 1 = 1048575 bytes, too little for a 4 MiB disk in one file.
   if (name == _PC_FILESIZEBITS) {
      return 21;
   }
   return Platform_SyscallStandard<PlatformPathconfFn>("pathconf")(path, name);
}

// The same sparse parent gives a single-file child or a split one, depending on the file size
// limit where the child will lie; a split or legacy parent passes its own type on.
TEST_F(ChildTest, ParamFromParentFollowsTheParentTypeAndTheFileSystem)
{
   const std::string sparse = Base("sparse.tvdk");
   const std::string legacy = TypedParent(mDir, "legacy", "legacySparse");
   const std::string split = TypedParent(mDir, "split", "sparseSplit");
   struct Case {
      std::string parent;
      bool smallFiles;
      uint32_t type;
   } cases[] = {
      {sparse, false, RUVEDOD_CREATE_SPARSE_SINGLE},
      {sparse, true, RUVEDOD_CREATE_SPARSE_SPLIT},
      {split, false, RUVEDOD_CREATE_SPARSE_SPLIT},
      {legacy, false, RUVEDOD_CREATE_LEGACY_SPARSE},
   };
   const std::string child = mDir.File("child.tvdk");
   for (const Case &c : cases) {
      DiskHandle h = OpenParent(c.parent);
      ASSERT_NE(nullptr, h);
      if (c.smallFiles) {
         // The parent is already open here, so the small limit affects only the choice of the
         // child's type.
         ASSERT_TRUE(Platform_SyscallReplace("pathconf", SmallFilesPathconf));
      }
      RuveDodCreateParam param;
      // The block starts as garbage, so a field that the function does not set fails the checks
      // below instead of passing as zero.
      memset(&param, 0xA5, sizeof param);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodChildCreateParamFromParent(h, child.c_str(), &param));
      Platform_SyscallRestoreAll();
      EXPECT_EQ(c.type, param.createType) << c.parent;
      EXPECT_STREQ(child.c_str(), param.fileName);
      EXPECT_EQ(nullptr, param.cryptoParam);
      EXPECT_EQ(nullptr, param.hintFile);
      // The type tells which union member was filled in, and only that one may be read.
      if (c.type == RUVEDOD_CREATE_LEGACY_SPARSE) {
         EXPECT_EQ(0u, param.u.legacySparse.capacity);
         EXPECT_EQ(0, param.u.legacySparse.dynamicAllocGT);
      } else {
         EXPECT_EQ(0u, param.u.sparse.capacity);
         // The grain size comes from the library's settings and is not taken from the parent,
         // whose 128 was chosen when it was created.
         EXPECT_EQ(RuveDodLibSettings.childDefaultGrainSectors, param.u.sparse.grainSize);
      }
      // The name is a copy made for the block, so the caller has to free it.
      Mem_Free(param.fileName);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   }
}

// Covers the less usual ways to make a child. The refusals of the native snapshot are told apart
// by their codes: creating one is an unsupported feature, preparing one is not supported.
TEST_F(ChildTest, SiblingNativeSnapshotAndFinalize)
{
   const std::string base = Base("base.tvdk");
   const std::string first = mDir.File("first.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, Child(base, first));
   // Data that only "first" has, so a sibling made from the wrong disk would read differently from
   // base.
   Write(first, 0, Pattern(64, 0x77));

   /* A sibling is a new child of the disk's parent, not of the disk. */
   DiskHandle h = nullptr;
   // Opened together with its parent, because the sibling is built over that parent.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(first.c_str(), RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_PARENT,
                                           nullptr, &h));
   const std::string sibling = mDir.File("sibling.tvdk");
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
   param.fileName = const_cast<char *>(sibling.c_str());
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodCreateSiblingInt(h, &param, nullptr, nullptr, 0));
   // The call must not leave flags of its own in the caller's block.
   EXPECT_EQ(0u, param.createFlags);
   EXPECT_EQ("base.tvdk", DescValue(ReadFileText(sibling), "parentFileNameHint"));
   // Equal to base means that the 64 sectors written to "first" are not visible in the sibling.
   EXPECT_EQ(Read(base), Read(sibling));

   /* Copied children are finalised by the links; a link that was not copied has nothing to do. */
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_FinalizeCopiedChild(h, nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_FinalizeCopiedChild(nullptr, nullptr, nullptr));
   EXPECT_TRUE(Logged("RuveDod_FinalizeCopiedChild: Invalid handle\n"));

   /* A native snapshot of a plain file needs the storage's linked clone. */
   const std::string snap = mDir.File("snap.tvdk");
   GzaTest::LoggedLines().clear();
   // The parent is a hosted sparse disk, not a native one, so the flag leads to the snapshot path
   // and the refusal comes from there.
   EXPECT_EQ(RUVEDOD_UNSUPPORTEDFEATURE,
             Child(base, snap, RUVEDOD_CREATE_NATIVE_SPACE_SPARSE,
                   RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT));
   EXPECT_FALSE(Exists(snap));
   EXPECT_TRUE(Logged("RuveDodPrepareOrCreateChildNativeSnap: Failed to create native snapshot "
                      "child disk '" + snap + "' : " +
                      RuveDod_Err2String(RUVEDOD_UNSUPPORTEDFEATURE) + " (57).\n"));

   /* Only a store prepares snapshots: a plain file refuses at once, without its completion. */
   DiskHandle parent = OpenParent(base);
   ASSERT_NE(nullptr, parent);
   param = {};
   param.createType = RUVEDOD_CREATE_NATIVE_SPACE_SPARSE;
   param.fileName = const_cast<char *>(snap.c_str());
   // The callback captures nothing so that it can be passed as a plain function, and it reaches
   // this counter through the data pointer.
   int completions = 0;
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             RuveDodPrepareOrCreateChildNativeSnap(
                parent, &param,
                [](void *data, uint32_t, RuveDodError) { ++*static_cast<int *>(data); },
                &completions, nullptr, nullptr, 1));
   // A refusal at once is told by the return value alone; a callback on top would report the same
   // request twice.
   EXPECT_EQ(0, completions);
   EXPECT_TRUE(Logged("RuveDodPrepareOrCreateChildNativeSnap: Failed to prepare native snapshot "
                      "child disk '" + snap + "' : " +
                      RuveDod_Err2String(RUVEDOD_NOTSUPPORTED) + " (24).\n"));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(parent));
}

/*
 * The combine's CID update in a child process, watched through the platform calls: the
 * descriptors of these sparse links live at byte 512 of their files, so a write there is a
 * descriptor write. The child dies right after the destination took its new CID (step 4),
 * once the lowest source got its alternateParentCID (step 3) and before its parentCID moved.
 */
struct CidWatch {
   // The map and the flag are shared by both hooks, which may be called from different threads.
   std::mutex lock;
   // pwritev gets only a descriptor, so the path has to be remembered from the open.
   std::map<int, std::string> paths;
   std::string destination;
   std::string source;
   std::string logFile;
   // Keeps an earlier descriptor write of the destination from ending the process: only one that
   // follows a descriptor write of the source counts.
   bool alternateWritten = false;
} gWatch;

int WatchingOpen(const char *path, int flags, mode_t mode)
{
   const int fd = Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags, mode);
   if (fd >= 0) {
      std::lock_guard<std::mutex> guard(gWatch.lock);
      // Closes are not followed. When a number is used again, the newer path takes its place, so
      // an entry is right for as long as its file is open.
      gWatch.paths[fd] = path;
   }
   return fd;
}

ssize_t KillingPwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   // The real write comes first. Once it has returned, the data is with the kernel and survives
   // the SIGKILL of the process.
   const ssize_t done = Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count,
                                                                             offset);
   if (offset != 512) {
      return done;
   }
   std::lock_guard<std::mutex> guard(gWatch.lock);
   // An unknown descriptor gets an empty path here, which matches neither file.
   const std::string &path = gWatch.paths[fd];
   if (path == gWatch.source) {
      gWatch.alternateWritten = true;
   } else if (path == gWatch.destination && gWatch.alternateWritten) {
      // The call log lives in this process's memory and would be lost with it, so it goes to a
      // file that the parent process can read.
      std::ofstream log(gWatch.logFile, std::ios::trunc);
      for (const std::string &call : Platform_SyscallLog()) {
         log << call << "\n";
      }
      // SIGKILL runs no destructors, so the buffered lines have to be written out before it.
      log.close();
      kill(getpid(), SIGKILL);
   }
   return done;
}

void StoreResult(void *data, RuveDodError err)
{
   *static_cast<RuveDodError *>(data) = err;
}

// Merges top into mid over base in a forked process that kills itself between two CID writes. It
// then checks the order of the writes, the half-updated state on file, and its repair by the next
// open.
TEST_F(ChildTest, CombineKilledBetweenItsCidWritesLeavesAChainThatRepairsItself)
{
   // A flat base keeps the data in a file of its own, so the combine works on two sparse links,
   // mid and top.
   const std::string base = Base("base.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   const std::string mid = mDir.File("mid.tvdk");
   const std::string top = mDir.File("top.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS, Child(base, mid));
   Write(mid, 100, Pattern(300, 0x21));
   ASSERT_EQ(RUVEDOD_SUCCESS, Child(mid, top));
   Write(top, 2000, Pattern(300, 0x41));
   const std::vector<uint8_t> before = Read(top);
   const std::string midCID = DescValue(ReadFileText(mid), "CID");
   const std::string topCID = DescValue(ReadFileText(top), "CID");
   // With equal CIDs the checks below could not tell an updated descriptor from an old one.
   ASSERT_NE(midCID, topCID);
   // Set before the fork, so the child process gets these values in its copy of the memory.
   gWatch.destination = mid;
   gWatch.source = top;
   gWatch.logFile = mDir.File("calls.log");

   // The hooks and the call log are set up in the child process only; this process later reads the
   // disks with the standard calls.
   const pid_t pid = fork();
   if (pid == 0) {
      Platform_SyscallLogStart();
      Platform_SyscallReplace("open", WatchingOpen);
      Platform_SyscallReplace("pwritev", KillingPwritev);
      DiskChain *chain = nullptr;
      if (DiskChainOps.Open(top.c_str(), RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_MULTIWRITER, 64,
                            nullptr, &chain) == RUVEDOD_SUCCESS) {
         DiskChainCombineArgs args{};
         // Two links counted from the top, so top is folded into mid and base stays as it is.
         args.numLinks = 2;
         // Stands until the callback stores the final error, as Combine returning success only
         // means that the work was started.
         RuveDodError result = RUVEDOD_ASYNC;
         args.doneFn = StoreResult;
         args.doneData = &result;
         if (chain->ops->Combine(chain, &args) == RUVEDOD_SUCCESS) {
            chain->ops->WaitForIO(chain);
         }
      }
      // Reached only if the kill did not happen. _exit keeps the copy of the test program from
      // running its own clean-up, and the status shows up in the message of the WIFSIGNALED check.
      _exit(3);
   }
   int status = 0;
   ASSERT_EQ(pid, waitpid(pid, &status, 0));
   ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
   EXPECT_EQ(SIGKILL, WTERMSIG(status));

   /*
    * The calls: each descriptor is written through an open of its file. The last two were
    * the source's (its alternate) and the destination's (its CID), and nothing came after.
    */
   std::vector<std::string> written;
   std::string opened;
   std::string last;
   std::istringstream calls(ReadFileText(gWatch.logFile));
   // The step last = call runs after each body, so once the loop ends it holds the final line of
   // the log.
   for (std::string call; std::getline(calls, call); last = call) {
      std::istringstream words(call);
      std::string name, first, second;
      words >> name >> first >> second;
      // Opens of other files, such as the locks, must not change which disk the following
      // descriptor writes are counted for.
      if (name == "open" && (first == mid || first == top)) {
         opened = first;
      } else if (name == "pwritev" && second == "1v@512") {
         // "1v@512" is one buffer written at byte 512, the same place that the hook watches.
         written.push_back(opened);
      }
   }
   // The index size() - 2 below is unsigned and would wrap with fewer than two entries.
   ASSERT_GE(written.size(), 2u);
   EXPECT_EQ(top, written[written.size() - 2]);
   EXPECT_EQ(mid, written.back());
   // The log ends with that descriptor write, so no other recorded call was made before the kill.
   EXPECT_NE(std::string::npos, last.find(" 1v@512")) << last;
   const std::string midText = ReadFileText(mid);
   const std::string topText = ReadFileText(top);
   // mid already has the new CID while top still names the old one as its parent. By parentCID
   // alone the chain looks broken; only the alternate written to top beforehand connects the two.
   EXPECT_EQ(topCID, DescValue(midText, "CID")) << midText;
   EXPECT_EQ(midCID, DescValue(topText, "parentCID")) << topText;
   EXPECT_NE(std::string::npos, topText.find("alternateParentCID = \"" + topCID + "\""))
      << topText;

   /*
    * The next open accepts the alternate and repairs the parentCID; the links were open for
    * writing when the process died, so they are checked and repaired too. The chain reads as
    * before.
    */
   EXPECT_EQ(before, Read(top, RUVEDOD_OPEN_CHECK_REPAIR));
   const std::string repaired = ReadFileText(top);
   // After the repair parentCID holds what the alternate held, so the alternate is no longer
   // needed and has to be gone.
   EXPECT_EQ(topCID, DescValue(repaired, "parentCID")) << repaired;
   EXPECT_EQ(std::string::npos, repaired.find("alternateParentCID")) << repaired;
   bool accepted = false;
   for (const std::string &line : GzaTest::LoggedLines()) {
      // The text is matched exactly as the library logs it, with no space after "but".
      accepted = accepted || line.find("butparentCID == alternateParentCID.") != std::string::npos;
   }
   EXPECT_TRUE(accepted);
}

} // namespace
