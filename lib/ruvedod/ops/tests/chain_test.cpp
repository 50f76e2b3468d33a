/*
 * Chains from hand-written descriptors: the parent walk with its loop and CID checks, partial
 * chains and their disk database, the open flags of parents, and reads and writes that fall
 * through scripted extents from a child to its parents.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/link/link.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/ioDone.h"
#include "support/scriptedExtent.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using Done = RuveDodTest::IODone;
using RuveDodTest::RecordIODone;
using RuveDodTest::ScriptedDisks;

// Large enough for the 10240 sectors of zeros that one test writes from sector 100, with unwritten
// room left behind them.
constexpr uint64_t kSectors = 12288; /* 6 MiB */

std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Holds one chain at a time in mChain; Open replaces it and TearDown closes the last one.
class ChainTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
      RuveDodTest::InstallScriptedExtents();
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      // The chain is closed while the scripted extents and the library are still there, because
      // closing works through both.
      if (mChain != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->Close(mChain));
      }
      RuveDodTest::RemoveScriptedExtents();
      RuveDod_Exit();
   }

   /* A descriptor over one scripted extent of the same name. */
   std::string Disk(const std::string &name, uint32_t cid, uint32_t parentCID,
                    const std::string &hint, const std::string &ddb = "")
   {
      // emplace keeps an existing scripted disk of this name, while the descriptor below is
      // written anew.
      ScriptedDisks().emplace(name, RuveDodTest::ScriptedDisk(kSectors));
      const std::string path = mDir.File(name);
      char ids[64];
      snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", cid, parentCID);
      std::ofstream(path, std::ios::binary | std::ios::trunc)
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << ids
         << "createType=\"custom\"\n"
         << (hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n")
         << "\n# Extent description\nRW " << kSectors << " SPARSE \"" << name << "\"\n"
         << "\n# The Disk Data Base \n#DDB\n\n" << ddb;
      return path;
   }
   /* top.tvdk over mid.tvdk over base.tvdk. */
   void ThreeLinks()
   {
      // Each parentCID equals the CID of the next link, so the chain passes the CID check. No link
      // holds data or database keys yet; the tests add what they need.
      Disk("top.tvdk", 3, 2, "mid.tvdk");
      Disk("mid.tvdk", 2, 1, "base.tvdk");
      Disk("base.tvdk", 1, RUVEDOD_NO_PARENT_CID, "");
   }
   // Closes the chain of an earlier call first, so pointers to its links are dead after this
   // returns. On failure mChain stays nullptr and TearDown has nothing to close.
   RuveDodError Open(const std::string &name, uint32_t flags)
   {
      if (mChain != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->Close(mChain));
         mChain = nullptr;
      }
      return DiskChainOps.Open(mDir.File(name).c_str(), flags, 64, nullptr, &mChain);
   }
   // One read or write that must finish within the call: RWv returns RUVEDOD_ASYNC even so, and
   // the completion must have run exactly once by then. The buffer length has to be a multiple of
   // 512. The result is in the returned record's error.
   Done Transfer(uint64_t sector, std::vector<uint8_t> &buffer, bool read)
   {
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, sector, buffer.size() / 512, 512, buffer.data(),
                     read ? 1 : 0);
      Done done;
      RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, RecordIODone, &done,
                                        0, 0, 0};
      EXPECT_EQ(RUVEDOD_ASYNC, mChain->ops->RWv(mChain, &iov, &completion, 0));
      EXPECT_EQ(1, done.calls);
      return done;
   }
   size_t Logged(const std::string &prefix)
   {
      return GzaTest::LoggedLinesStartingWith(prefix).size();
   }

   GzaTest::ScratchDir mDir{"ruvedod-chain"};
   DiskChain *mChain = nullptr;
};

TEST_F(ChainTest, ParentWalkRefusals)
{
   struct Case {
      const char *name;
      RuveDodError expected;
   };
   Disk("self.tvdk", 5, 5, "self.tvdk");
   // The CIDs of a and b fit each other both ways, so the CID check has no objection and the loop
   // check alone can end the walk.
   Disk("a.tvdk", 0xa, 0xb, "b.tvdk");
   Disk("b.tvdk", 0xb, 0xa, "a.tvdk");
   Disk("c.tvdk", 0xc, 0xd, "d.tvdk");
   Disk("d.tvdk", 0xd, 0xc, "l.tvdk");
   // The link gives c a second path. Its CID still fits what d expects of its parent, so the walk
   // goes past it and is caught when d comes round again.
   ASSERT_EQ(0, symlink(mDir.File("c.tvdk").c_str(), mDir.File("l.tvdk").c_str()));
   // The parent exists but has CID 1, not 0x1234.
   Disk("e.tvdk", 0xe, 0x1234, "base.tvdk");
   Disk("base.tvdk", 1, RUVEDOD_NO_PARENT_CID, "");
   // The parent file is not there at all, which gives its own error and not a mismatch.
   Disk("orphan.tvdk", 0xf, 1, "gone.tvdk");
   const Case cases[] = {
      {"self.tvdk", RUVEDOD_INVALIDCHAIN},
      {"a.tvdk", RUVEDOD_INVALIDCHAIN},     /* a, b, a again */
      {"c.tvdk", RUVEDOD_INVALIDCHAIN},     /* c, d, l (which is c), d again */
      {"e.tvdk", RUVEDOD_CID_MISMATCH},
      {"orphan.tvdk", RUVEDOD_OPENPARENT},
   };
   for (const Case &c : cases) {
      // Cleared for each case, so exactly one failure line has to come from this open.
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(c.expected, RuveDod_ErrorCode(Open(c.name, RUVEDOD_OPEN_PARENT))) << c.name;
      EXPECT_EQ(nullptr, mChain);
      EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : \"")) << c.name;
   }
   GzaTest::LoggedLines().clear();
   Open("self.tvdk", RUVEDOD_OPEN_PARENT);
   EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : Disk '" + mDir.File("self.tvdk") +
                        "' points to itself as parent\n"));
   /* The links opened before each failure are closed again: all open writable now. */
   for (const char *name : {"self.tvdk", "a.tvdk", "c.tvdk", "e.tvdk", "base.tvdk"}) {
      // Opened without its parents but with a lock, so a link left open by a failed walk would
      // show up here.
      EXPECT_EQ(RUVEDOD_SUCCESS, Open(name, RUVEDOD_OPEN_LOCK)) << name;
   }
}

TEST_F(ChainTest, ChildAloneIsAPartialChain)
{
   ThreeLinks();
   // Without RUVEDOD_OPEN_PARENT the named parent is not followed: the chain has one link and
   // counts as partial.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", 0));
   EXPECT_EQ(nullptr, mChain->links->next);
   EXPECT_FALSE(mChain->fullChain);
   EXPECT_EQ(kSectors, mChain->capacity);
   // Starts as a pointer that is not null, so the check for nullptr below proves that DBGet sets
   // it when a key is missing.
   char *value = reinterpret_cast<char *>(1);
   // With the third argument 1, a key whose value may sit in an absent parent is refused, since
   // "not found" could be wrong. With 0 the links at hand decide and a missing key is a success
   // with nullptr. longContentID belongs to the top link and is answered either way.
   EXPECT_EQ(RUVEDOD_PARTIALCHAIN, mChain->ops->DBGet(mChain, "adapterType", 1, &value));
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBGet(mChain, "adapterType", 0, &value));
   EXPECT_EQ(nullptr, value);
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBGet(mChain, "longContentID", 1, &value));
   EXPECT_EQ(nullptr, value);

   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   EXPECT_TRUE(mChain->fullChain);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, mChain->ops->GetInfo(mChain, &info));
   // Must hold before index 2 is used. The list runs from the top link down, so the base is last.
   ASSERT_EQ(3u, info->numLinks);
   EXPECT_EQ(mDir.File("base.tvdk"), info->linkInfo[2]->descFileName);
   EXPECT_EQ(1u, info->linkInfo[2]->cid);
   mChain->ops->FreeInfo(info);
}

TEST_F(ChainTest, TraceChannelShowsTheChainBaseFirst)
{
   ThreeLinks();
   Log_SetChannel(18, true);
   GzaTest::LoggedLines().clear();
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   // Switched off before anything is checked, so the channel does not stay on for later tests if a
   // check fails.
   Log_ClearChannels();
   std::vector<std::string> tree;
   for (const std::string &line : GzaTest::LoggedLines()) {
      // Keeps the lines that draw the tree and drops the success message of the open. From the
      // link lines the first 19 characters, which are the log prefix with its bar, are cut to
      // leave the path and its line end.
      if (line.rfind("RUVEDOD-CHAIN : ", 0) == 0 && line.find("open successful") == std::string::npos) {
         tree.push_back(line);
      } else if (line.rfind("RUVEDOD-LINK  :  | ", 0) == 0) {
         tree.push_back(line.substr(19));
      }
   }
   const std::string bar = "----------------------------------------\n";
   // The base comes first although the link list starts at the top. Each level is indented two
   // more blanks than the one below it in the chain.
   const std::vector<std::string> expected = {
      "RUVEDOD-CHAIN : /" + bar,   mDir.File("base.tvdk") + "\n", "RUVEDOD-CHAIN : \\" + bar,
      "RUVEDOD-CHAIN : |\n",       "RUVEDOD-CHAIN :   /" + bar,   mDir.File("mid.tvdk") + "\n",
      "RUVEDOD-CHAIN :   \\" + bar, "RUVEDOD-CHAIN : |\n",        "RUVEDOD-CHAIN :     /" + bar,
      mDir.File("top.tvdk") + "\n", "RUVEDOD-CHAIN :     \\" + bar,
   };
   EXPECT_EQ(expected, tree);
}

TEST_F(ChainTest, DatabaseKeysOfAPartialChainByTable)
{
   ThreeLinks();
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", 0));
   struct Case {
      const char *key;
      RuveDodError expected;
   };
   // Keys of the top link alone may be set while parents are absent; keys that describe the whole
   // disk may not. The "fcd." group goes by its prefix with the dot, so plain "fcd" is not part of
   // it.
   const Case cases[] = {
      {"adapterType", RUVEDOD_PARTIALCHAIN}, {"geometry.heads", RUVEDOD_PARTIALCHAIN},
      {"deletable", RUVEDOD_SUCCESS},        {"longContentID", RUVEDOD_SUCCESS},
      {"grain", RUVEDOD_SUCCESS},            {"digestType", RUVEDOD_SUCCESS},
      {"fcd.anything", RUVEDOD_SUCCESS},     {"fcd", RUVEDOD_PARTIALCHAIN},
      {"abandonedNativeParentUri", RUVEDOD_SUCCESS},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, mChain->ops->DBSet(mChain, c.key, "v", 1, 1)) << c.key;
      // With the check turned off every key of the table is accepted.
      EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBSet(mChain, c.key, "v", 0, 1)) << c.key;
   }
   /* One refused key refuses the whole set, and nothing of it is written. */
   const DiskChainDBPair pairs[] = {{"KMFilters", "s"}, {"x", "y"}};
   EXPECT_EQ(RUVEDOD_PARTIALCHAIN, mChain->ops->DBSetMulti(mChain, pairs, 2, 1));
   char *value = nullptr;
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBGet(mChain, "KMFilters", 0, &value));
   EXPECT_EQ(nullptr, value);
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBSetMulti(mChain, pairs, 2, 0));
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBGet(mChain, "KMFilters", 0, &value));
   EXPECT_STREQ("s", value);
   // The caller owns the string that DBGet returned.
   Mem_Free(value);
}

TEST_F(ChainTest, DatabaseReadsFallThroughExceptTopLinkKeys)
{
   Disk("top.tvdk", 3, 2, "mid.tvdk");
   Disk("mid.tvdk", 2, RUVEDOD_NO_PARENT_CID, "",
        "ddb.adapterType = \"ide\"\nddb.KMFilters = \"parent's\"\n");
   // Top has neither key. adapterType is then looked up in mid and found, but KMFilters is a key
   // of the top link and mid's value must not appear as the child's.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   char *value = nullptr;
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBGet(mChain, "adapterType", 1, &value));
   EXPECT_STREQ("ide", value);
   Mem_Free(value);
   // Cleared after the free, so that the next check does not look at a dead pointer.
   value = nullptr;
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DBGet(mChain, "KMFilters", 1, &value));
   EXPECT_EQ(nullptr, value);
}

TEST_F(ChainTest, ReadsFallThroughToTheLinkThatHoldsTheData)
{
   ThreeLinks();
   ScriptedDisks()["top.tvdk"].Hold(0, 10, 0x11);
   ScriptedDisks()["mid.tvdk"].Hold(0, 20, 0x22);
   ScriptedDisks()["base.tvdk"].Hold(0, 30, 0x33);
   ScriptedDisks()["base.tvdk"].Hold(35, 5, 0x44); /* hidden by the mode-2 run above it */
   ScriptedDisks()["mid.tvdk"].unheldMode = LINK_RUN_FROM_PARENT;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   // Filled with 0xEE so that sectors no link holds must really be written as zeros, not just left
   // alone.
   std::vector<uint8_t> buffer(40 * 512, 0xEE);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(0, buffer, true).error);
   // Sectors 0 to 9 come from top, 10 to 19 from mid, 20 to 29 and 35 to 39 from base. Nobody
   // holds 30 to 34, so those stay zero.
   std::vector<uint8_t> expected(40 * 512, 0);
   std::fill(expected.begin(), expected.begin() + 10 * 512, 0x11);
   std::fill(expected.begin() + 10 * 512, expected.begin() + 20 * 512, 0x22);
   std::fill(expected.begin() + 20 * 512, expected.begin() + 30 * 512, 0x33);
   std::fill(expected.begin() + 35 * 512, expected.end(), 0x44);
   EXPECT_EQ(expected, buffer);

   /* A run the child says reads as zeros does not reach the parents. */
   ScriptedDisks()["top.tvdk"].unheldMode = LINK_RUN_ZEROS;
   // Same open chain, other answer from top's holes: everything from sector 10 on is now zero
   // although mid and base hold data there.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(0, buffer, true).error);
   std::fill(expected.begin() + 10 * 512, expected.end(), 0);
   EXPECT_EQ(expected, buffer);
}

TEST_F(ChainTest, ZeroWritesAreStoredOnlyAboveAParent)
{
   ThreeLinks();
   // Mid holds data everywhere, so zeros written to top have to be stored there to hide it.
   ScriptedDisks()["mid.tvdk"].Hold(0, kSectors, 0x22);
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   RuveDodTest::ScriptedDisk &top = ScriptedDisks()["top.tvdk"];

   /* 5 MiB of zeros into the child: pieces of the shared zero buffer, the short one first. */
   std::vector<uint8_t> zeros(10240 * 512, 0);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(100, zeros, false).error);
   ASSERT_EQ(1u, top.writes.size());
   const std::vector<struct iovec> &entries = top.writes[0].entries;
   // 5 MiB split into pieces of at most 2 MiB: the odd 1 MiB goes first, then two full ones, all
   // in a single write. Each piece points at the shared zero buffer and not at the caller's
   // memory.
   ASSERT_EQ(3u, entries.size());
   const size_t lengths[] = {1u << 20, 2u << 20, 2u << 20};
   for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(lengths[i], entries[i].iov_len);
      EXPECT_EQ(RuveDodZeroBuffer, entries[i].iov_base);
   }
   std::vector<uint8_t> back(4 * 512, 0xEE);
   // Reads across the start of the zeros: sectors 98 and 99 still show mid's 0x22, while 100 and
   // 101 read as zeros.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(98, back, true).error);
   EXPECT_EQ(std::vector<uint8_t>(2 * 512, 0x22), std::vector<uint8_t>(back.begin(), back.begin() + 1024));
   EXPECT_EQ(std::vector<uint8_t>(2 * 512, 0), std::vector<uint8_t>(back.begin() + 1024, back.end()));

   /* Other data goes to the child as it is. */
   std::vector<uint8_t> data(8 * 512, 0x5A);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(7000, data, false).error);
   ASSERT_EQ(2u, top.writes.size());
   // The same address means that the caller's buffer was handed down and not copied.
   EXPECT_EQ(data.data(), top.writes[1].entries[0].iov_base);

   /* Into a child whose runs read as zeros, and into the base disk, zeros store nothing. */
   top.unheldMode = LINK_RUN_ZEROS;
   std::vector<uint8_t> small(16 * 512, 0);
   // Sector 11000 lies behind the earlier zeros, which end at 10339, so top does not hold it and
   // it reads as zeros already. The write succeeds but the count of writes stays at 2.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(11000, small, false).error);
   EXPECT_EQ(2u, top.writes.size());
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("base.tvdk", 0));
   // A base disk has no parent whose data the zeros would need to hide.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(0, small, false).error);
   EXPECT_TRUE(ScriptedDisks()["base.tvdk"].writes.empty());
}

TEST_F(ChainTest, UpdateContentIDRenewsBothIDsAndEndsAResumableCombine)
{
   Disk("top.tvdk", 3, RUVEDOD_NO_PARENT_CID, "", "ddb.resumeConsolidateSector = \"4096\"\n");
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", 0));
   // The mark is read from the descriptor when the link is opened.
   EXPECT_EQ(4096u, mChain->links->link->resumeConsolidateSector);
   ASSERT_EQ(RUVEDOD_SUCCESS, mChain->ops->UpdateContentID(mChain, 0x0badcafe));
   // A new content ID makes the half-done combine worthless, so the mark is cleared both in memory
   // and, as checked below, in the file.
   EXPECT_EQ(0u, mChain->links->link->resumeConsolidateSector);
   const std::string text = ReadText(mDir.File("top.tvdk"));
   // The line break in front keeps the parentCID line from matching.
   EXPECT_NE(std::string::npos, text.find("\nCID=0badcafe\n"));
   EXPECT_NE(std::string::npos, text.find("ddb.resumeConsolidateSector = \"0\"\n"));
   // The long ID has 32 hex digits and its last eight are the CID. The first 24 are not
   // predictable here, so just their form is checked.
   EXPECT_TRUE(std::regex_search(text, std::regex("ddb.longContentID = \"[0-9a-f]{24}0badcafe\"")));
   EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : DiskChainUpdateContentID: old=0x3, new=0xbadcafe ("));
}

TEST_F(ChainTest, FragmentationPercentIn64Bits)
{
   Disk("top.tvdk", 3, 2, "mid.tvdk");
   Disk("mid.tvdk", 2, RUVEDOD_NO_PARENT_CID, "");
   // The sums over both links are 50000000 of 100000000, hence 50 percent. Multiplied by 100 the
   // first is 5000000000, which wraps in 32 bits to 705032704 and would give 7. Averaging the
   // links' own percentages would give 54.
   ScriptedDisks()["top.tvdk"].fragmented = 30000000;
   ScriptedDisks()["top.tvdk"].total = 40000000;
   ScriptedDisks()["mid.tvdk"].fragmented = 20000000;
   ScriptedDisks()["mid.tvdk"].total = 60000000;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   uint32_t percent = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->GetFragmentation(mChain, &percent));
   EXPECT_EQ(50u, percent);
   ScriptedDisks()["top.tvdk"].total = 0;
   ScriptedDisks()["mid.tvdk"].total = 0;
   // Links with no blocks at all give 0 percent and success instead of a division by zero.
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->GetFragmentation(mChain, &percent));
   EXPECT_EQ(0u, percent);
}

TEST_F(ChainTest, LockForNonSharedOpensTheFirstParentWritable)
{
   ThreeLinks();
   GzaTest::LoggedLines().clear();
   // The flag asks for a writable parent, which contradicts a read-only or shared open, so both
   // combinations are refused.
   EXPECT_EQ(RUVEDOD_INVAL,
             Open("top.tvdk", RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCKFORNS | RUVEDOD_OPEN_RDONLY));
   EXPECT_EQ(RUVEDOD_INVAL, Open("top.tvdk", RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCKFORNS |
                                                RUVEDOD_OPEN_MULTIWRITER));
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCKFORNS));
   const DiskLinkNode *mid = mChain->links->next;
   EXPECT_EQ(0u, mChain->links->link->openFlags & RUVEDOD_OPEN_RDONLY);
   EXPECT_EQ(0u, mid->link->openFlags & RUVEDOD_OPEN_RDONLY);
   // Just the first parent becomes writable; the base below it stays read-only as parents usually
   // are.
   EXPECT_NE(0u, mid->next->link->openFlags & RUVEDOD_OPEN_RDONLY);
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   // Walks from mChain again because mid pointed into the chain that Open has just closed.
   EXPECT_NE(0u, mChain->links->next->link->openFlags & RUVEDOD_OPEN_RDONLY);
}

TEST_F(ChainTest, AttachJoinsAChildToItsParentChain)
{
   ThreeLinks();
   DiskChain *parent = nullptr;
   // A chain of two links, mid and base, whose top has the CID 2 that top.tvdk expects of its
   // parent.
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskChainOps.Open(mDir.File("mid.tvdk").c_str(), RUVEDOD_OPEN_PARENT,
                                                0, nullptr, &parent));
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", 0));
   DiskChain *other = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskChainOps.Open(mDir.File("base.tvdk").c_str(), 0, 0, nullptr, &other));
   // Base alone has CID 1, not 2. The refusal leaves both chains as they were: the other is still
   // closed by its owner and the child is still partial.
   EXPECT_EQ(RUVEDOD_CID_MISMATCH, mChain->ops->Attach(other, mChain));
   EXPECT_EQ(RUVEDOD_SUCCESS, other->ops->Close(other));
   EXPECT_FALSE(mChain->fullChain);
   // From here on mChain owns the parent's links. That is why parent is not closed separately:
   // TearDown closes all three through mChain.
   ASSERT_EQ(RUVEDOD_SUCCESS, mChain->ops->Attach(parent, mChain));
   EXPECT_TRUE(mChain->fullChain);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, mChain->ops->GetInfo(mChain, &info));
   EXPECT_EQ(3u, info->numLinks);
   mChain->ops->FreeInfo(info);
}

/* A link table with a defragment that finishes in the call and records its links. */
struct DefragScript {
   std::vector<DiskLink *> defragmented;
   std::vector<uint64_t> progressMax;
   RuveDodError failAt = RUVEDOD_SUCCESS;
   DiskLink *failing = nullptr;
   bool reclaimable = true;
   int done = 0;
   RuveDodError result = RUVEDOD_ASYNC;
};
// The functions of a link table get no test data passed in, so script and records are global and
// are reset for each case.
DefragScript gDefrag;

// Reports 10 sectors for each link, so that three links add up to 30.
uint8_t Reclaimable(uint32_t purpose, DiskLink *, uint64_t, uint64_t, uint64_t *out)
{
   EXPECT_EQ(0u, purpose);
   *out = 10;
   return gDefrag.reclaimable;
}

RuveDodError Defragment(DiskLink *link, RuveDodProgressRecord *progress, DiskLinkDoneFn doneFn,
                        void *doneData, const char *tmpDir)
{
   EXPECT_STREQ("/tmp/work", tmpDir);
   gDefrag.defragmented.push_back(link);
   gDefrag.progressMax.push_back(progress->max);
   // Completes before returning, so the chain has to cope with starting the next link from inside
   // the callback of the one before.
   doneFn(doneData, link == gDefrag.failing ? gDefrag.failAt : RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

void DefragDone(void *, RuveDodError error)
{
   gDefrag.done++;
   gDefrag.result = error;
}

TEST_F(ChainTest, DefragmentRunsTheLinksOneAfterTheOther)
{
   ThreeLinks();
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   // A copy of the real table with two entries replaced, so closing still works. It is static
   // because the links keep pointing to it until TearDown closes them, after this function has
   // returned.
   static DiskLinkInterface table = DiskLinkOps;
   table.GetReclaimableSectors = Reclaimable;
   table.Defragment = Defragment;
   std::vector<DiskLink *> links;
   for (DiskLinkNode *node = mChain->links; node != nullptr; node = node->next) {
      node->link->ops = &table;
      links.push_back(node->link);
   }
   struct Case {
      bool reclaimable;
      DiskLink *failing;
      size_t defragmented;
      RuveDodError result;
   };
   // All three links succeed; a failure in the second stops before the third and its error is the
   // result; with nothing reclaimable no link is started and the end is RUVEDOD_RDONLY.
   const Case cases[] = {
      {true, nullptr, 3, RUVEDOD_SUCCESS},
      {true, links[1], 2, RUVEDOD_CANTSHRINK},
      {false, nullptr, 0, RUVEDOD_RDONLY},
   };
   for (const Case &c : cases) {
      gDefrag = DefragScript();
      gDefrag.reclaimable = c.reclaimable;
      gDefrag.failing = c.failing;
      gDefrag.failAt = RUVEDOD_CANTSHRINK;
      // RUVEDOD_ASYNC is returned in all three cases, even where the operation has failed or ended
      // by then; the outcome comes through DefragDone, exactly once.
      EXPECT_EQ(RUVEDOD_ASYNC, mChain->ops->Defragment(mChain, nullptr, nullptr, DefragDone,
                                                       nullptr, "/tmp/work"));
      EXPECT_EQ(1, gDefrag.done);
      EXPECT_EQ(c.result, gDefrag.result);
      ASSERT_EQ(c.defragmented, gDefrag.defragmented.size());
      for (size_t i = 0; i < c.defragmented; i++) {
         EXPECT_EQ(links[i], gDefrag.defragmented[i]);
         // Each link sees the total of the whole chain, 3 times 10, as its maximum, so progress
         // runs on over the links and does not restart with each.
         EXPECT_EQ(30u, gDefrag.progressMax[i]);
      }
   }
}

TEST_F(ChainTest, DeepRekeyOfAPartialChainNeedsAKeyCache)
{
   ThreeLinks();
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", 0));
   static DiskLinkInterface table = DiskLinkOps;
   static int rekeys = 0;
   // Fails without a key cache, so a success further down shows that the chain supplied one
   // although the caller passed null.
   table.DeepRekey = [](DiskLink *, DiskChain *, RuveDodKeyCache *keys, void *,
                        uint8_t) -> RuveDodError {
      rekeys++;
      return keys != nullptr ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
   };
   mChain->links->link->ops = &table;
   EXPECT_EQ(RUVEDOD_PARTIALCHAIN, mChain->ops->DeepRekey(mChain, nullptr, nullptr, 0, nullptr));
   // The refusal comes before any work: the link's own function was not reached.
   EXPECT_EQ(0, rekeys);
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("top.tvdk", RUVEDOD_OPEN_PARENT));
   // Set again because the reopened chain has a new top link with its ordinary table. The other
   // links keep theirs, so rekeys counts calls for the top link alone.
   mChain->links->link->ops = &table;
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->DeepRekey(mChain, nullptr, nullptr, 0, nullptr));
   EXPECT_EQ(1, rekeys);
}

} // namespace
