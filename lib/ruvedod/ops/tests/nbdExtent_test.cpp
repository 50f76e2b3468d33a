/*
 * The NBD extent over the TCP transport against the test server (tools/hostsim/nbdserver.py),
 * opened through its table's Open: what it reports of the remote disk, how NBD failures reach
 * the completion and the sync, and that no record or log line shows a password or ticket.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "misc/container/iovector.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/formats/nbd/nbdExtent.h"
#include "support/ioDone.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/nbd_server_sim.h"

namespace {

using Done = RuveDodTest::IODone;
using RuveDodTest::RecordIODone;

// 256 KiB, which is 512 sectors of 512 bytes; the sector counts and chunk maps below follow from
// it.
constexpr size_t kDiskBytes = 256 * 1024;

RuveDodError
Nbd(uint32_t code)
{
   return RuveDod_MakeError(RUVEDOD_NBD, code);
}

// The fixture owns one server and one extent at a time. A test that closes the extent itself must
// set mExtent to null, or TearDown closes it a second time.
class NbdExtentTest : public ObjLibFixture {
protected:
   void TearDown() override
   {
      if (mExtent != nullptr) {
         NbdExtentInterface.Close(mExtent);
      }
      // Stops a recording that a failed ASSERT left running, so it does not reach into the next
      // test.
      GzaTest::StopLogRecording();
      ObjLibFixture::TearDown();
   }

   RuveDodError Open(const std::string &script = "{}", const std::string &suffix = "")
   {
      // Each call replaces the server, so the script's fault counters start from zero again. An
      // extent still open on the previous server has to be closed before.
      mServer = std::make_unique<GzaTest::NbdServerSim>(script);
      mServer->WriteFile("disk", std::string(kDiskBytes, 'd'));
      // mName leaves out the suffix with the credentials. Tests compare reported names with it to
      // prove that the suffix was cut off.
      mName = "disk@127.0.0.1:" + std::to_string(mServer->Port());
      ExtentOpenParams params = {0, EXTENT_ACCESS_RW, 0, 0, EXTENT_TYPE_NBD};
      std::string connection = mName + suffix;
      return NbdExtentInterface.Open(&params, connection.c_str(), nullptr, 16, nullptr,
                                     &mExtent);
   }

   /* One request through DoRWv, with the completion's callback or without one. */
   RuveDodError Transfer(std::string *bytes, uint64_t sector, bool read, bool callback)
   {
      // The byte count must be a multiple of 512, since the number of sectors is derived by
      // division.
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, sector, bytes->size() / 512, 512, bytes->data(), read);
      Done done;
      RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS,
                                        callback ? RecordIODone : nullptr, &done, 0, 0, 0};
      // The return value is RUVEDOD_ASYNC even when the transfer fails; the outcome is found only
      // in the completion. By the time the call returns, bytesRemaining has already dropped from
      // the full size to 0 and the callback, if given, has run once.
      EXPECT_EQ(NbdExtentInterface.DoRWv(mExtent, nullptr, &iov, &completion, 0), RUVEDOD_ASYNC);
      EXPECT_EQ(completion.bytesRemaining, 0u);
      if (callback) {
         EXPECT_EQ(done.calls, 1);
         EXPECT_EQ(done.error, completion.error);
      }
      return completion.error;
   }

   std::unique_ptr<GzaTest::NbdServerSim> mServer;
   std::string mName;
   Extent *mExtent = nullptr;
};

TEST(NbdExtentName, AConnectionStringHasAColonAfterItsAtSign)
{
   EXPECT_TRUE(NbdExtentIsNbdName("vm/disk@host:902"));
   // The colon of the scheme comes before the at signs and does not count; the one before the port
   // does. In "host:902@x" the only colon comes first, so that name is rejected.
   EXPECT_TRUE(NbdExtentIsNbdName("ha-nfc://a@b@{nfcip:x,hostname:y}:1!t"));
   EXPECT_FALSE(NbdExtentIsNbdName("host:902@x"));
   EXPECT_FALSE(NbdExtentIsNbdName("/store/disk.tvdk"));
}

TEST(NbdExtentDeathTest, OnlyAWholeUnencryptedDiskIsOpened)
{
   // Each row sets one of two fields to 8 that an accepted open leaves at 0, and either one alone
   // has to abort. The abort happens in a child process, so the test itself goes on.
   for (ExtentOpenParams params : {ExtentOpenParams{0, EXTENT_ACCESS_RW, 0, 8, EXTENT_TYPE_NBD},
                                   ExtentOpenParams{0, EXTENT_ACCESS_RW, 8, 0, EXTENT_TYPE_NBD}}) {
      Extent *extent = nullptr;
      EXPECT_DEATH(NbdExtentInterface.Open(&params, "d@127.0.0.1:1", nullptr, 0, nullptr, &extent),
                   "");
   }
}

TEST_F(NbdExtentTest, ReportsTheRemoteDisk)
{
   // The geometry comes from the server's script, and the suffix carries a user and password that
   // must not show up in the names checked below.
   ASSERT_EQ(Open(R"({"chs": [3, 16, 63]})", "?u/secret"), RUVEDOD_SUCCESS);
   EXPECT_EQ(mExtent->params.numSectors, kDiskBytes / 512);
   EXPECT_EQ(mExtent->params.access, EXTENT_ACCESS_RW);
   EXPECT_EQ(NbdExtentGetClient(mExtent)->transport, NBD_TRANSPORT_TCP);

   ExtentInfo *info = nullptr;
   ASSERT_EQ(NbdExtentInterface.GetInfo(mExtent, &info), RUVEDOD_SUCCESS);
   EXPECT_EQ(std::string(info->fileName), mName);
   EXPECT_EQ(info->numSectors, kDiskBytes / 512);
   EXPECT_EQ(info->extentType, EXTENT_TYPE_NBD);
   EXPECT_NE(info->objParams, nullptr);
   ExtentFreeInfo(info);

   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(NbdExtentInterface.GetSpaceUsed(mExtent, &used), RUVEDOD_SUCCESS);
   EXPECT_EQ(std::string(used->fileName), mName);
   EXPECT_EQ(used->bytesUsed, kDiskBytes);
   // The caller owns both the structure and its file name, and frees them separately, name first.
   Mem_Free(used->fileName);
   Mem_Free(used);

   LegacyDiskInfo legacy;
   ASSERT_EQ(NbdExtentInterface.GetLegacyInfo(mExtent, &legacy), RUVEDOD_SUCCESS);
   // Compares nine fields at once, so the two lists must keep the same order: one member with
   // index 0, its capacity of 512 sectors, then the fixed values, and no parent.
   EXPECT_EQ(std::vector<uint64_t>({legacy.numMembers, legacy.memberIndex, legacy.capacity,
                                    legacy.sectorsPerMember, legacy.cid, legacy.toolsVersion,
                                    legacy.virtualHWVersion, legacy.adapterId, legacy.hasParent}),
             std::vector<uint64_t>({1, 0, kDiskBytes / 512, kDiskBytes / 512, 1, 1, 14, 2, 0}));
   // 3 x 16 x 63 is 3024 sectors, not the disk's 512, so these numbers can only have been passed
   // on from the server and not computed from the capacity.
   EXPECT_EQ(std::vector<uint32_t>({legacy.geometry.cylinders, legacy.geometry.heads,
                                    legacy.geometry.sectorsPerTrack}),
             std::vector<uint32_t>({3, 16, 63}));

   // 512 sectors in chunks of 32 need 16 bits. Over this transport the query fails, but the map
   // still has to be freed.
   BitVector *chunks = BitVector_Alloc(16);
   EXPECT_EQ(NbdExtentInterface.GetAllocatedSectorChunks(mExtent, 32, 0, 512, 0, nullptr, chunks),
             Nbd(NBD_ERR_RUVEDOD));
   Mem_Free(chunks);
   EXPECT_EQ(NbdExtentInterface.WaitForIO(mExtent), 0);
   EXPECT_EQ(NbdExtentInterface.SetCallback(mExtent, 1, 0), RuveDod_MakeError(RUVEDOD_INVAL, 0));

   // Only the file name is filled in. The space report afterwards shows that the extent took the
   // new name over.
   ExtentInfo renamed = {};
   renamed.fileName = const_cast<char *>("other@h:1");
   EXPECT_EQ(NbdExtentInterface.SetInfo(mExtent, &renamed), RUVEDOD_SUCCESS);
   ASSERT_EQ(NbdExtentInterface.GetSpaceUsed(mExtent, &used), RUVEDOD_SUCCESS);
   EXPECT_STREQ(used->fileName, "other@h:1");
   Mem_Free(used->fileName);
   Mem_Free(used);
}

TEST_F(NbdExtentTest, IoResultsTravelInTheCompletion)
{
   for (bool callback : {false, true}) {
      SCOPED_TRACE(callback ? "callback" : "no callback");
      // The fault hits the second write of this server, so the first write and read pass
      // undisturbed.
      ASSERT_EQ(Open(R"({"faults": [{"on": "write", "nth": 2, "kind": "error"}]})"),
                RUVEDOD_SUCCESS);
      std::string bytes(1024, 'w');
      EXPECT_EQ(Transfer(&bytes, 4, false, callback), RUVEDOD_SUCCESS);
      std::string back(1024, '\0');
      EXPECT_EQ(Transfer(&back, 4, true, callback), RUVEDOD_SUCCESS);
      EXPECT_EQ(back, bytes);
      /* The second write's reply fails: the next read reports it, later calls 17. */
      EXPECT_EQ(Transfer(&bytes, 0, false, callback), RUVEDOD_SUCCESS);
      EXPECT_EQ(Transfer(&back, 0, true, callback), Nbd(NBD_ERR_DEVICE_SERVER));
      EXPECT_EQ(Transfer(&back, 0, true, callback), Nbd(NBD_ERR_WRITE_FAILED));
      // Close repeats the lasting write error but releases the extent all the same, hence the null
      // pointer after it.
      EXPECT_EQ(NbdExtentInterface.Close(mExtent), Nbd(NBD_ERR_WRITE_FAILED));
      mExtent = nullptr;
   }
}

TEST_F(NbdExtentTest, AFailedLastWriteSurfacesAtSync)
{
   ASSERT_EQ(Open(R"({"faults": [{"on": "write", "nth": 1, "kind": "error"}]})"),
             RUVEDOD_SUCCESS);
   std::string bytes(512, 'w');
   // The write reports success because its reply has not been looked at yet. Sync collects it and
   // returns the server's error once; from then on the general write failure is returned.
   EXPECT_EQ(Transfer(&bytes, 0, false, true), RUVEDOD_SUCCESS);
   EXPECT_EQ(NbdExtentInterface.Sync(mExtent), Nbd(NBD_ERR_DEVICE_SERVER));
   EXPECT_EQ(NbdExtentInterface.Sync(mExtent), Nbd(NBD_ERR_WRITE_FAILED));
}

TEST_F(NbdExtentTest, AServerErrorOnReadReachesTheCompletion)
{
   ASSERT_EQ(Open(R"({"faults": [{"on": "read", "nth": 1, "kind": "error"}]})"),
             RUVEDOD_SUCCESS);
   std::string back(512, '\0');
   // A read waits for its data, so its own completion carries the error. Unlike a failed write it
   // leaves no lasting error, and the Sync after it succeeds.
   EXPECT_EQ(Transfer(&back, 0, true, false), Nbd(NBD_ERR_DEVICE_SERVER));
   EXPECT_EQ(NbdExtentInterface.Sync(mExtent), RUVEDOD_SUCCESS);
}

TEST_F(NbdExtentTest, OpenFailuresAreNbdErrors)
{
   EXPECT_EQ(Open(R"({"open_status": 1})"), Nbd(NBD_ERR_HANDSHAKE));
   ExtentOpenParams params = {0, EXTENT_ACCESS_RW, 0, 0, EXTENT_TYPE_NBD};
   // The name has no port after the host and is rejected as malformed. Both failed opens must
   // leave mExtent null, which TearDown relies on.
   EXPECT_EQ(NbdExtentInterface.Open(&params, "disk@127.0.0.1", nullptr, 0, nullptr, &mExtent),
             Nbd(NBD_ERR_MALFORMED_NAME));
   EXPECT_EQ(mExtent, nullptr);
}

TEST_F(NbdExtentTest, NoLogLineOrRecordHoldsThePasswordOrTicket)
{
   for (const char *suffix : {"?u/secret", "!TICKET"}) {
      GzaTest::StartLogRecording();
      ASSERT_EQ(Open("{}", suffix), RUVEDOD_SUCCESS);
      std::string bytes(512, 'x');
      EXPECT_EQ(Transfer(&bytes, 0, false, true), RUVEDOD_SUCCESS);
      ExtentInfo *info = nullptr;
      ASSERT_EQ(NbdExtentInterface.GetInfo(mExtent, &info), RUVEDOD_SUCCESS);
      EXPECT_EQ(std::string(info->fileName), mName);
      ExtentFreeInfo(info);
      // Closed while still recording, so that the lines written on close are searched too.
      EXPECT_EQ(NbdExtentInterface.Close(mExtent), RUVEDOD_SUCCESS);
      mExtent = nullptr;
      GzaTest::StopLogRecording();
      // Finding the close line proves that the recording caught this extent's output; without it
      // the search below could pass on an empty log.
      EXPECT_EQ(GzaTest::LoggedLinesStartingWith("RUVEDOD-NBD  : NBD disk closed.").size(), 1u);
      for (const std::string &line : GzaTest::LoggedLines()) {
         EXPECT_EQ(line.find("secret"), std::string::npos) << line;
         EXPECT_EQ(line.find("TICKET"), std::string::npos) << line;
      }
   }
}

} // namespace
