/*
 * Clones of whole disks and of top links, checked by content: a three-link sparse chain with
 * random and zero writes cloned into flat, sparse and split sparse disks; the progress of a
 * clone; its refusals; the customised parameter block; the change tracking that follows a
 * tracked source; and a clone killed midway.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "misc/container/bitvector.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/ops/ruveDodClone.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/ctkFile.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

constexpr uint64_t kMiB = 2048;            /* sectors */
constexpr uint64_t kCapacity = 32 * kMiB;  /* 32 MiB */
const char kCloneLog[] = "RUVEDOD-LIB_CLONE   : ";

std::string Hex(const unsigned char *bytes, unsigned int length)
{
   std::string text;
   char pair[3];
   for (unsigned int i = 0; i < length; i++) {
      snprintf(pair, sizeof pair, "%02x", bytes[i]);
      text += pair;
   }
   return text;
}

/* The hash of a file by Python's hashlib. */
std::string PythonSha256(const std::string &path)
{
   const std::string command =
      "/usr/bin/python3 -c 'import hashlib,sys; "
      "print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' '" + path + "'";
   FILE *python = popen(command.c_str(), "r");
   char line[128] = {};
   if (python == nullptr || fgets(line, sizeof line, python) == nullptr) {
      line[0] = '\0';
   }
   if (python != nullptr) {
      pclose(python);
   }
   std::string text = line;
   while (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   return text;
}

bool Exists(const std::string &path)
{
   struct stat st = {};
   return stat(path.c_str(), &st) == 0;
}

std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

bool Logged(const std::string &line)
{
   for (const std::string &logged : GzaTest::LoggedLines()) {
      if (logged == line) {
         return true;
      }
   }
   return false;
}

/* Progress reports; stops at the report that reaches stopAt (0: never). */
struct Reports {
   std::vector<uint64_t> done;
   uint64_t total = 0;
   uint64_t stopAt = 0;
   static bool Fn(void *data, uint64_t cur, uint64_t max)
   {
      Reports *r = static_cast<Reports *>(data);
      r->done.push_back(cur);
      r->total = max;
      return r->stopAt == 0 || cur < r->stopAt;
   }
};

class CloneTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      for (DiskHandle handle : mOpen) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      }
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }

   std::string Path(const std::string &name) const { return mDir.File(name); }

   RuveDodCreateParam Param(const std::string &name, uint32_t type, uint64_t capacity = 0)
   {
      mNames.push_back(Path(name));
      RuveDodCreateParam p = {};
      p.createType = type;
      p.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      p.fileName = mNames.back().data();
      if (type == RUVEDOD_CREATE_FLAT_SINGLE) {
         p.u.flat.capacity = capacity;
         p.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
      } else if (type == RUVEDOD_CREATE_SPARSE_SINGLE || type == RUVEDOD_CREATE_SPARSE_SPLIT) {
         p.u.sparse.capacity = capacity;
         p.u.sparse.grainSize = 128;
      }
      return p;
   }
   void Create(const std::string &name, uint32_t type)
   {
      RuveDodCreateParam p = Param(name, type, kCapacity);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&p, nullptr, nullptr)) << name;
   }
   void CreateChild(const std::string &parent, const std::string &child)
   {
      DiskHandle handle = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(Path(parent).c_str(),
                                              RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, nullptr,
                                              &handle));
      RuveDodCreateParam p = Param(child, RUVEDOD_CREATE_SPARSE_SINGLE);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateChild(handle, &p, nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   }
   DiskHandle Open(const std::string &name, uint32_t flags = RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCK)
   {
      DiskHandle handle = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(Path(name).c_str(), flags, nullptr, &handle)) << name;
      if (handle != nullptr) {
         mOpen.push_back(handle);
      }
      return handle;
   }
   void Close(DiskHandle handle)
   {
      mOpen.erase(std::remove(mOpen.begin(), mOpen.end(), handle), mOpen.end());
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   }
   /* Whole 1 MiB pieces of random bytes at the given MiB, or of zeros with zero set. */
   void WritePieces(DiskHandle handle, const std::vector<uint64_t> &pieces, bool zero)
   {
      std::vector<uint8_t> bytes(kMiB * 512);
      for (uint64_t piece : pieces) {
         if (zero) {
            std::fill(bytes.begin(), bytes.end(), 0);
         } else {
            for (uint8_t &b : bytes) {
               b = static_cast<uint8_t>(mRandom());
            }
         }
         ASSERT_EQ(RUVEDOD_SUCCESS,
                   RuveDod_Write(handle, piece * kMiB, kMiB, bytes.data(), nullptr, nullptr));
      }
   }
   /* What a full read shows, and its hash. */
   std::vector<uint8_t> View(DiskHandle handle)
   {
      std::vector<uint8_t> bytes(kCapacity * 512);
      for (uint64_t at = 0; at < kCapacity; at += kMiB) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, at, kMiB, bytes.data() + at * 512,
                                                 nullptr, nullptr));
      }
      return bytes;
   }
   static std::string Sha256(const std::vector<uint8_t> &bytes)
   {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
                              nullptr));
      return Hex(digest, length);
   }
   std::string ShaOf(const std::string &name)
   {
      DiskHandle handle = Open(name);
      std::string sha = handle != nullptr ? Sha256(View(handle)) : "";
      if (handle != nullptr) {
         Close(handle);
      }
      return sha;
   }
   /*
    * base.tvdk (type 2) under mid.tvdk and top.tvdk, children made by the create code; random
    * pieces in every link, zeros over older data in both children.
    */
   void ThreeLinkChain()
   {
      Create("base.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
      DiskHandle base = Open("base.tvdk");
      WritePieces(base, {0, 1, 2, 3, 8, 9, 20, 31}, false);
      Close(base);
      CreateChild("base.tvdk", "mid.tvdk");
      DiskHandle mid = Open("mid.tvdk");
      WritePieces(mid, {2, 5, 9, 21}, false);
      WritePieces(mid, {3, 20}, true);
      Close(mid);
      CreateChild("mid.tvdk", "top.tvdk");
      DiskHandle top = Open("top.tvdk");
      WritePieces(top, {1, 6, 22}, false);
      WritePieces(top, {8, 21, 25}, true);
      Close(top);
   }
   /* The parent hint of a descriptor. */
   std::string ReadHint(const std::string &name)
   {
      const std::string text = ReadText(Path(name));
      const std::string key = "parentFileNameHint=\"";
      const size_t at = text.find(key);
      return at == std::string::npos
                ? ""
                : text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
   }
   /* MiB pieces of the view that hold a byte other than zero. */
   static std::set<uint64_t> NonZeroPieces(const std::vector<uint8_t> &view)
   {
      std::set<uint64_t> pieces;
      for (uint64_t piece = 0; piece * kMiB * 512 < view.size(); piece++) {
         auto first = view.begin() + static_cast<std::ptrdiff_t>(piece * kMiB * 512);
         if (std::any_of(first, first + static_cast<std::ptrdiff_t>(kMiB * 512),
                         [](uint8_t b) { return b != 0; })) {
            pieces.insert(piece);
         }
      }
      return pieces;
   }
   /* The MiB pieces the disk's own link has allocated. */
   std::set<uint64_t> AllocatedPieces(DiskHandle handle)
   {
      uint64_t bits = kCapacity / kMiB;
      BitVector *vector = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_GetAllocatedSectorChunksInRange(handle, 0, 1, kMiB, 0, 0, nullptr,
                                                        nullptr, &bits, &vector));
      std::set<uint64_t> pieces;
      for (uint64_t i = 0; vector != nullptr && i < bits; i++) {
         if ((vector->words[i / 32] >> (i % 32)) & 1) {
            pieces.insert(i);
         }
      }
      free(vector);
      return pieces;
   }

   GzaTest::ScratchDir mDir{"ruvedod-clone"};
   std::vector<std::string> mNames;
   std::vector<DiskHandle> mOpen;
   std::mt19937 mRandom{12345};
};

TEST_F(CloneTest, WholeClonesShowTheSourceAndZerosAllocateNothing)
{
   ThreeLinkChain();
   DiskHandle src = Open("top.tvdk");
   const std::vector<uint8_t> view = View(src);
   const std::string sha = Sha256(view);
   /* Data of every link shows; zeros of the children hide what lay beneath. */
   EXPECT_EQ((std::set<uint64_t>{0, 1, 2, 5, 6, 9, 22, 31}), NonZeroPieces(view));
   for (uint32_t type : {RUVEDOD_CREATE_FLAT_SINGLE, RUVEDOD_CREATE_SPARSE_SINGLE,
                         RUVEDOD_CREATE_SPARSE_SPLIT}) {
      const std::string name = "clone" + std::to_string(type) + ".tvdk";
      RuveDodCreateParam p = Param(name, type);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(src, &p, nullptr, nullptr)) << type;
      EXPECT_EQ(sha, ShaOf(name)) << type;
      if (type == RUVEDOD_CREATE_FLAT_SINGLE) {
         EXPECT_EQ(sha, PythonSha256(Path("clone3-flat.tvdk")));
      } else {
         DiskHandle dst = Open(name);
         EXPECT_EQ(NonZeroPieces(view), AllocatedPieces(dst)) << type;
         Close(dst);
      }
   }
}

/* A flat base under two sparse children, cloned into a flat disk. */
TEST_F(CloneTest, AFlatBasedChainClonesIntoAFlatDisk)
{
   Create("base.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   DiskHandle base = Open("base.tvdk");
   WritePieces(base, {0, 4, 30}, false);
   Close(base);
   CreateChild("base.tvdk", "mid.tvdk");
   DiskHandle mid = Open("mid.tvdk");
   WritePieces(mid, {4}, true);
   WritePieces(mid, {7}, false);
   Close(mid);
   CreateChild("mid.tvdk", "top.tvdk");
   DiskHandle top = Open("top.tvdk");
   WritePieces(top, {30}, true);
   WritePieces(top, {12}, false);
   const std::string sha = Sha256(View(top));
   RuveDodCreateParam p = Param("flat.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(top, &p, nullptr, nullptr));
   EXPECT_EQ(sha, ShaOf("flat.tvdk"));
   EXPECT_EQ(sha, PythonSha256(Path("flat-flat.tvdk")));
}

/* A child clone holds the top link's data only, over the given parent or the source's own. */
TEST_F(CloneTest, AChildCloneTakesOnlyTheTopLink)
{
   ThreeLinkChain();
   DiskHandle src = Open("top.tvdk");
   const std::string sha = Sha256(View(src));
   const std::set<uint64_t> topPieces = AllocatedPieces(src);
   for (const char *parent : {"mid.tvdk", static_cast<const char *>(nullptr)}) {
      const std::string name = parent != nullptr ? "given.tvdk" : "sibling.tvdk";
      RuveDodCreateParam p = Param(name, RUVEDOD_CREATE_SPARSE_SINGLE);
      const std::string parentPath = parent != nullptr ? Path(parent) : "";
      ASSERT_EQ(RUVEDOD_SUCCESS,
                RuveDod_CloneChild(src, parent != nullptr ? parentPath.c_str() : nullptr, &p,
                                   nullptr, nullptr, 0))
         << name;
      DiskHandle copy = Open(name);
      EXPECT_EQ(sha, Sha256(View(copy))) << name;
      EXPECT_EQ(topPieces, AllocatedPieces(copy)) << name;
      RuveDodInfo *info = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(copy, &info));
      EXPECT_EQ(3u, info->numLinks);
      EXPECT_STREQ("mid.tvdk", ReadHint(name).c_str());
      RuveDod_FreeInfo(info);
      Close(copy);
   }
}

TEST_F(CloneTest, AChildCloneRefusedByItsParentLeavesNoFile)
{
   ThreeLinkChain();
   DiskHandle src = Open("top.tvdk");
   const std::string parent = Path("mid.tvdk");
   /* A type that cannot be a child. */
   RuveDodCreateParam flat = Param("flat.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_CloneChild(src, parent.c_str(), &flat, nullptr, nullptr, 0));
   EXPECT_TRUE(Logged("RUVEDOD-LIB_CREATE   : Child type makes no sense (3)\n"));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    std::string(kCloneLog) +
                    ":RuveDodCloneGrowInt: Fail to create child without digest for file " +
                    Path("flat.tvdk") + " status ")
                    .size());
   EXPECT_FALSE(Exists(Path("flat.tvdk")));
   /* A filter configuration the parent cannot take. */
   std::string policy = "<namespace>IOFILTERS</namespace>";
   RuveDodCreateParam filtered = Param("filtered.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
   filtered.spifSpecList = policy.data();
   EXPECT_EQ(RUVEDOD_INVAL,
             RuveDod_CloneChild(src, parent.c_str(), &filtered, nullptr, nullptr, 0));
   EXPECT_TRUE(Logged(std::string(kCloneLog) + "RuveDodCloneGrowInt: IO filter policy  " +
                      "spifSpecList " + policy + " cannot be changed for cloned child " +
                      Path("filtered.tvdk") + ".\n"));
   EXPECT_FALSE(Exists(Path("filtered.tvdk")));
}

/* Bytes the file system holds for the files of a disk (descriptor and extents). */
uint64_t AllocatedBytes(const std::vector<std::string> &paths)
{
   uint64_t bytes = 0;
   for (const std::string &path : paths) {
      struct stat st = {};
      EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
      bytes += static_cast<uint64_t>(st.st_blocks) * 512;
   }
   return bytes;
}

/* An empty 1 GiB disk cloned into destinations that read as zeros without writes: no zeros
 * are written, so the destination holds its metadata and nothing else. */
TEST_F(CloneTest, AnEmptyDiskClonesIntoHoles)
{
   RuveDodCreateParam source = Param("empty.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE, 1024 * kMiB);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&source, nullptr, nullptr));
   DiskHandle src = Open("empty.tvdk", RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY);
   struct Case {
      uint32_t type;
      std::vector<std::string> files;
   } cases[] = {
      {RUVEDOD_CREATE_FLAT_SINGLE, {"flat.tvdk", "flat-flat.tvdk"}},
      {RUVEDOD_CREATE_SPARSE_SINGLE, {"sparse.tvdk"}},
   };
   for (const Case &c : cases) {
      RuveDodCreateParam p = Param(c.files[0], c.type);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(src, &p, nullptr, nullptr)) << c.type;
      std::vector<std::string> paths;
      for (const std::string &file : c.files) {
         paths.push_back(Path(file));
      }
      EXPECT_LT(AllocatedBytes(paths), 1u << 20) << c.type;
      DiskHandle dst = Open(c.files[0], RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY);
      std::vector<uint8_t> tail(kMiB * 512, 0xEE);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(dst, 1023 * kMiB, kMiB, tail.data(), nullptr,
                                              nullptr));
      EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }));
      Close(dst);
   }
}

/* The weighting of the two phases, fed as the create code and the chain copy report. */
TEST(CloneProgressTest, CreationFillsTheFirstTenthAndTheCopyTheRest)
{
   struct Case {
      uint8_t twoPhase;
      uint64_t totalWork;
      std::vector<std::pair<uint64_t, uint64_t>> create; /* (pos, max) */
      std::vector<std::pair<uint64_t, uint64_t>> copy;
      std::vector<uint64_t> heard;
   };
   const Case cases[] = {
      /* Flat: 2 x 1000 sectors; creation 0-10 %, copy 10-100 %. */
      {1, 2000, {{500, 1000}, {1000, 1000}}, {{500, 1000}, {1000, 1000}}, {100, 200, 1100, 2000}},
      /* A creation that reports nothing is credited when the copy reports. */
      {1, 2000, {}, {{0, 1000}, {1000, 1000}}, {200, 2000}},
      /* One phase: creation does not count; the copy is weighed against its own max. */
      {0, 300, {{10, 10}}, {{250, 1000}, {1000, 1000}, {1000, 1000}}, {75, 300}},
      /* Repeated and falling positions are not reported again. */
      {0, 100, {}, {{60, 100}, {40, 100}, {60, 100}, {100, 100}}, {60, 100}},
   };
   for (const Case &c : cases) {
      Reports reports;
      CloneProgress progress = {};
      progress.progressFn = Reports::Fn;
      progress.progressData = &reports;
      progress.totalWork = c.totalWork;
      progress.twoPhase = c.twoPhase;
      progress.inCreate = 1;
      for (const auto &[pos, max] : c.create) {
         EXPECT_TRUE(RuveDodCloneProgress(&progress, pos, max));
      }
      progress.inCreate = 0;
      for (const auto &[pos, max] : c.copy) {
         EXPECT_TRUE(RuveDodCloneProgress(&progress, pos, max));
      }
      EXPECT_EQ(c.heard, reports.done) << c.totalWork;
   }
}

TEST_F(CloneTest, ProgressRisesToTheTotalOnceAndAStopLeavesNoDestination)
{
   Create("src.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   DiskHandle src = Open("src.tvdk");
   WritePieces(src, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false);
   for (uint32_t type : {RUVEDOD_CREATE_FLAT_SINGLE, RUVEDOD_CREATE_SPARSE_SINGLE}) {
      Reports reports;
      RuveDodCreateParam p = Param("dst.tvdk", type);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(src, &p, Reports::Fn, &reports)) << type;
      ASSERT_FALSE(reports.done.empty());
      /* A flat destination weighs its creation in (twice its capacity); a sparse one counts
       * the source's size, which is the whole flat extent. */
      EXPECT_EQ(type == RUVEDOD_CREATE_FLAT_SINGLE ? 2 * kCapacity : kCapacity, reports.total);
      EXPECT_TRUE(std::is_sorted(reports.done.begin(), reports.done.end())) << type;
      EXPECT_EQ(reports.total, reports.done.back()) << type;
      EXPECT_EQ(1, std::count(reports.done.begin(), reports.done.end(), reports.total)) << type;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Unlink(Path("dst.tvdk").c_str(), nullptr));

      Reports stopped;
      stopped.stopAt = 1;
      RuveDodCreateParam q = Param("stopped.tvdk", type);
      EXPECT_EQ(RUVEDOD_CANCELLED, RuveDod_Clone(src, &q, Reports::Fn, &stopped)) << type;
      EXPECT_EQ(1u, stopped.done.size()) << type;
      EXPECT_FALSE(Exists(Path("stopped.tvdk"))) << type;
      EXPECT_FALSE(Exists(Path("stopped-flat.tvdk"))) << type;
   }
}

TEST_F(CloneTest, RefusalsLeaveNoDestination)
{
   ThreeLinkChain();
   DiskHandle src = Open("top.tvdk");
   /* A dry run clones and removes the clone again. */
   RuveDodCreateParam dry = Param("dry.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
   dry.createFlags = RUVEDOD_CREATE_FLAG_DRY_RUN;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(src, &dry, nullptr, nullptr));
   EXPECT_FALSE(Exists(Path("dry.tvdk")));
   /* Custom extents must hold exactly the source's capacity. */
   std::string flatName = Path("custom.flat");
   ExtentCreateParam extent = {};
   extent.backingFile = flatName.data();
   extent.perm = RUVEDOD_EXTENT_PERM_RW;
   extent.length = kCapacity / 2;
   extent.create = 1;
   extent.type = EXTENT_TYPE_FLAT;
   RuveDodCreateParam custom = Param("custom.tvdk", RUVEDOD_CREATE_CUSTOM);
   custom.u.custom.numExtents = 1;
   custom.u.custom.extents = &extent;
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_Clone(src, &custom, nullptr, nullptr));
   EXPECT_TRUE(Logged(std::string(kCloneLog) +
                      "The total capacity of your disk is different than the source.\n"));
   EXPECT_FALSE(Exists(Path("custom.tvdk")));
   EXPECT_FALSE(Exists(flatName));
   /* A destination smaller than the source is deleted again. */
   RuveDodCreateParam small = Param("small.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE, kCapacity / 2);
   EXPECT_EQ(RUVEDOD_RAWTOOSMALL,
             RuveDodCloneGrow(src, nullptr, &small, nullptr, nullptr, nullptr, 1, 1, 1, 0));
   char line[160];
   snprintf(line, sizeof line,
            "%sThe destination disk isn't large enough: %llu < %llu\n", kCloneLog,
            static_cast<unsigned long long>(kCapacity / 2),
            static_cast<unsigned long long>(kCapacity));
   EXPECT_TRUE(Logged(line));
   EXPECT_FALSE(Exists(Path("small.tvdk")));
   /* Without its parents the source cannot be copied whole. */
   DiskHandle alone = Open("mid.tvdk", RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK);
   RuveDodCreateParam partial = Param("partial.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
   EXPECT_EQ(RUVEDOD_PARTIALCHAIN, RuveDod_Clone(alone, &partial, nullptr, nullptr));
   EXPECT_FALSE(Exists(Path("partial.tvdk")));
   /* A base disk has no parent to make a sibling under. */
   DiskHandle base = Open("base.tvdk", RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK);
   RuveDodCreateParam sibling = Param("sibling.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_CloneChild(base, nullptr, &sibling, nullptr, nullptr, 0));
   EXPECT_TRUE(Logged(std::string(kCloneLog) + "Cannot create a sibling for a child link in a "
                                               "single-link chain.\n"));
   EXPECT_FALSE(Exists(Path("sibling.tvdk")));
   /* Storage-side clones are not on this platform: the object clone falls back to copying. */
   EXPECT_EQ(RUVEDOD_UNSUPPORTEDFEATURE,
             RuveDod_NativeClone(src, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
   EXPECT_TRUE(Logged(std::string(kCloneLog) + "Failed to native clone on non-Hyx platform.\n"));
   RuveDodCreateParam native = Param("native.tvdk", RUVEDOD_CREATE_NATIVE_FLAT);
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_Clone(src, &native, nullptr, nullptr));
   EXPECT_TRUE(Logged(std::string(kCloneLog) + "Failed to object clone on non-Hyx platform.\n"));
   EXPECT_TRUE(Logged(std::string(kCloneLog) + "Failed to clone disk using Object Cloning\n"));
   EXPECT_FALSE(Exists(Path("native.tvdk")));
}

/* After a raw-device-mapping clone the identity and filter keys the source has follow it. */
TEST_F(CloneTest, ARawDeviceMappingCloneTakesTheSourcesIdentityKeys)
{
   Create("src.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   Create("dst.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   DiskHandle src = Open("src.tvdk", RUVEDOD_OPEN_LOCK);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(src, "fcd.name", "first"));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(src, "KMFilters", "a;b"));
   char *uuid = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(src, "uuid", &uuid));
   Close(src);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_PostCloneRDM(Path("src.tvdk").c_str(),
                                                   Path("dst.tvdk").c_str(), nullptr, nullptr));
   DiskHandle dst = Open("dst.tvdk", RUVEDOD_OPEN_NOIO);
   for (const auto &[key, value] : std::vector<std::pair<const char *, std::string>>{
           {"fcd.name", "first"}, {"KMFilters", "a;b"}, {"uuid", uuid}}) {
      char *got = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(dst, key, &got));
      EXPECT_STREQ(value.c_str(), got) << key;
      free(got);
   }
   free(uuid);
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_PostCloneRDM(Path("src.tvdk").c_str(),
                                                   Path("none.tvdk").c_str(), nullptr, nullptr));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(std::string(kCloneLog) +
                                                  "RuveDod_PostCloneRDM: Failed to open '" +
                                                  Path("none.tvdk") + "'")
                    .size());
}

TEST_F(CloneTest, CustomizedParameterBlocks)
{
   Create("src.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   DiskHandle src = Open("src.tvdk", RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY);
   const std::string name = Path("out.tvdk");
   struct Case {
      uint32_t mode, createType, adapterType, allocType;
      RuveDodError result;
      const char *line;
   };
   const Case cases[] = {
      {0, 3, 3, 1, RUVEDOD_INVAL, nullptr},
      {4, 3, 3, 1, RUVEDOD_INVAL, nullptr},
      {2, 29, 3, 1, RUVEDOD_INVAL, "Invalid createType for customizing clone createParam.\n"},
      {2, 3, 6, 1, RUVEDOD_INVAL, "Invalid adapterType for customizing clone createParam.\n"},
      {2, 3, 3, 6, RUVEDOD_INVAL, "Invalid allocType for customizing clone createParam.\n"},
      {2, 13, 3, 1, RUVEDOD_INVAL,
       "Unsupported legacy type while creating clone createParam.\n"},
      {2, 24, 3, 1, RUVEDOD_INVAL,
       "Unsupported plugin create type while creating clone createParam.\n"},
      {2, 2, 1, 0, RUVEDOD_SUCCESS, nullptr},
      {1, 0, 0, 0, RUVEDOD_SUCCESS, nullptr},
   };
   for (const Case &c : cases) {
      GzaTest::LoggedLines().clear();
      RuveDodCreateParam out = {};
      EXPECT_EQ(c.result, RuveDod_CustomizeCloneCreateParam(src, c.mode, name.c_str(),
                                                            c.adapterType, c.createType,
                                                            c.allocType, nullptr, &out))
         << c.mode << " " << c.createType;
      if (c.line != nullptr) {
         EXPECT_TRUE(Logged(std::string(kCloneLog) + c.line)) << c.line;
      }
      if (c.result == RUVEDOD_SUCCESS && c.mode == 2) {
         EXPECT_EQ(RUVEDOD_CREATE_SPARSE_SINGLE, out.createType);
         EXPECT_EQ(128u, out.u.sparse.grainSize);
         EXPECT_EQ(kCapacity, out.u.sparse.capacity);
      } else if (c.result == RUVEDOD_SUCCESS) {
         EXPECT_EQ(RUVEDOD_CREATE_FLAT_SINGLE, out.createType);
         EXPECT_EQ(static_cast<uint32_t>(RUVEDOD_ADAPTER_LSILOGIC), out.adapterType);
         EXPECT_EQ(static_cast<uint32_t>(RUVEDOD_ALLOC_ON_DEMAND), out.u.flat.allocateType);
         EXPECT_EQ(kCapacity, out.u.flat.capacity);
      }
      if (c.result == RUVEDOD_SUCCESS) {
         EXPECT_STREQ(name.c_str(), out.fileName);
      }
      free(out.fileName);
   }
   /* Mode 3: a child of the source, in one file where the file system can hold it. */
   RuveDodCreateParam child = {};
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_CustomizeCloneCreateParam(src, 3, name.c_str(), 0, 0, 0,
                                                                nullptr, &child));
   EXPECT_EQ(RUVEDOD_CREATE_SPARSE_SINGLE, child.createType);
   EXPECT_EQ(RuveDodLibSettings.childDefaultGrainSectors, child.u.sparse.grainSize);
   EXPECT_EQ(0u, child.u.sparse.capacity);
   EXPECT_STREQ(name.c_str(), child.fileName);
   free(child.fileName);
}

TEST_F(CloneTest, ObjectParametersFollowTheSourceUnlessTheTypeIsRefused)
{
   Create("src.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   DiskHandle src = Open("src.tvdk", RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY);
   RuveDodInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(src, &info));
   const std::string dst = Path("dst.tvdk");
   ObjLibExtParams *out = nullptr;
   /* Without an object type the destination gets the default one of its path: a file. */
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDodCloneObjExtParams(info, Path("src.tvdk").c_str(), dst.c_str(),
                                      RUVEDOD_CREATE_SPARSE_SINGLE, -1, nullptr, 0, &out));
   ASSERT_NE(nullptr, out);
   EXPECT_EQ(static_cast<uint32_t>(OBJLIB_TYPE_FILE), out->type);
   ObjLib_FreeExtParams(&out);
   /* A type the create type does not allow. */
   EXPECT_EQ(RUVEDOD_INVAL,
             RuveDodCloneObjExtParams(info, Path("src.tvdk").c_str(), dst.c_str(),
                                      RUVEDOD_CREATE_SPARSE_SINGLE, OBJLIB_TYPE_DREEN, nullptr, 0,
                                      &out));
   EXPECT_EQ(nullptr, out);
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(std::string(kCloneLog) +
                                                  "sparseSingleFile is not supported on ")
                    .size());
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodCloneObjExtParams(info, nullptr, nullptr,
                                                     RUVEDOD_CREATE_SPARSE_SINGLE, -1, nullptr,
                                                     0, &out));
   RuveDod_FreeInfo(info);
}

/* The fd's file name ends with "-ctk.tvdk". */
bool IsCtkFile(int fd)
{
   char link[64];
   char target[4096] = {};
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   const ssize_t n = readlink(link, target, sizeof target - 1);
   const std::string name(target, n > 0 ? static_cast<size_t>(n) : 0);
   return name.size() > 9 && name.compare(name.size() - 9, 9, "-ctk.tvdk") == 0;
}

/* The resize of a change-tracking file fails; its creation (to length 0) does not. */
int FailCtkTruncate(int fd, off_t length)
{
   if (length > 0 && IsCtkFile(fd)) {
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformFtruncateFn>("ftruncate")(fd, length);
}

TEST_F(CloneTest, ATrackedSourceHandsItsChangeTrackingOn)
{
   using RuveDodTest::CtkFile;
   using RuveDodTest::ReadCtk;
   Create("src.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   DiskHandle handle = Open("src.tvdk", RUVEDOD_OPEN_LOCK);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_BlockTrackSetFileName(handle));
   Close(handle);
   DiskHandle src = Open("src.tvdk", RUVEDOD_OPEN_LOCK);
   WritePieces(src, {1, 7, 19}, false);

   RuveDodCreateParam same = Param("same.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Clone(src, &same, nullptr, nullptr));
   RuveDodCreateParam grown =
      Param("grown.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE, 2 * kCapacity);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDodCloneGrow(src, nullptr, &grown, nullptr, nullptr, nullptr, 1, 1, 1, 0));
   Close(src);
   const CtkFile source = ReadCtk(Path("src-ctk.tvdk"));
   for (const char *name : {"same", "grown"}) {
      const CtkFile copy = ReadCtk(Path(std::string(name) + "-ctk.tvdk"));
      EXPECT_EQ(source.Uuid(), copy.Uuid()) << name;
      EXPECT_NE(std::string::npos,
                ReadText(Path(std::string(name) + ".tvdk"))
                   .find("changeTrackPath=\"" + std::string(name) + "-ctk.tvdk\""))
         << name;
      for (uint32_t block = 0; block < source.NumBlocks(); block++) {
         EXPECT_EQ(source.Entry(block), copy.Entry(block)) << name << " " << block;
      }
   }
   EXPECT_EQ(source.NumBlocks(), ReadCtk(Path("same-ctk.tvdk")).NumBlocks());
   EXPECT_EQ(2 * source.NumBlocks(), ReadCtk(Path("grown-ctk.tvdk")).NumBlocks());

   /* A failed resize of the new tracker fails the clone and removes only the new file. */
   src = Open("src.tvdk", RUVEDOD_OPEN_LOCK);
   const std::string uuid = ReadCtk(Path("src-ctk.tvdk")).Uuid();
   ASSERT_TRUE(Platform_SyscallReplace("ftruncate", FailCtkTruncate));
   RuveDodCreateParam failed =
      Param("failed.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE, 2 * kCapacity);
   EXPECT_NE(RUVEDOD_SUCCESS,
             RuveDodCloneGrow(src, nullptr, &failed, nullptr, nullptr, nullptr, 1, 1, 1, 0));
   Platform_SyscallRestoreAll();
   EXPECT_FALSE(Exists(Path("failed-ctk.tvdk")));
   EXPECT_FALSE(Exists(Path("failed.tvdk")));
   EXPECT_EQ(1u,
             GzaTest::LoggedLinesStartingWith(std::string(kCloneLog) + "Failed to clone : ").size());
   EXPECT_EQ(uuid, ReadCtk(Path("src-ctk.tvdk")).Uuid());
   EXPECT_NE(std::string::npos, ReadText(Path("src.tvdk")).find("changeTrackPath=\"src-ctk.tvdk\""));
}

/* A clone killed halfway through its copy leaves its source as it was. */
TEST_F(CloneTest, AKilledCloneLeavesTheSourceUnchanged)
{
   ThreeLinkChain();
   const std::string sha = ShaOf("top.tvdk");
   std::vector<std::string> descriptors;
   for (const char *name : {"top.tvdk", "mid.tvdk", "base.tvdk"}) {
      descriptors.push_back(ReadText(Path(name)));
   }
   const pid_t pid = fork();
   if (pid == 0) {
      DiskHandle src = nullptr;
      if (RuveDod_Open(Path("top.tvdk").c_str(), RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCK, nullptr,
                       &src) == RUVEDOD_SUCCESS) {
         RuveDodCreateParam p = Param("killed.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
         (void)RuveDod_Clone(src, &p, [](void *, uint64_t cur, uint64_t max) {
            if (cur >= max / 2) {
               kill(getpid(), SIGKILL);
            }
            return true;
         }, nullptr);
      }
      _exit(3);
   }
   int status = 0;
   ASSERT_EQ(pid, waitpid(pid, &status, 0));
   ASSERT_TRUE(WIFSIGNALED(status));
   EXPECT_EQ(SIGKILL, WTERMSIG(status));
   EXPECT_TRUE(Exists(Path("killed.tvdk")));
   EXPECT_EQ(sha, ShaOf("top.tvdk"));
   size_t i = 0;
   for (const char *name : {"top.tvdk", "mid.tvdk", "base.tvdk"}) {
      EXPECT_EQ(descriptors[i++], ReadText(Path(name))) << name;
   }
}

} // namespace
