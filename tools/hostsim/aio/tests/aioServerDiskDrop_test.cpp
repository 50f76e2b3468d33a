/*
 * A client process killed with 32 writes in flight to a sparse disk of the server: the
 * server's clean-up closes the disk, which then passes the full sparse check at its next open
 * and holds every write the client saw acknowledged.
 *
 * The client is this test program run again (its disabled client test), so that it is a
 * process of its own that can die at any point; it reports each write it sent and each one
 * acknowledged as lines "SENT <index>" and "ACK <index>" on its standard output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcSessionSetup.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "ssl/ssl.h"
#include "support/aioServerPeer.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/slots.h"

namespace {

constexpr uint32_t kBlock = 65536;
constexpr int kBlocks = 1024; /* a 64 MiB disk */
constexpr int kInFlight = 32;
constexpr int kAcksBeforeKill = 64;
constexpr const char *kPortVariable = "GZA_AIO_DROP_PORT";
constexpr const char *kThumbprintVariable = "GZA_AIO_DROP_THUMBPRINT";

/* The bytes of block i: a value of its own in every byte but the first four, its index. */
std::vector<uint8_t>
BlockBytes(int i)
{
   std::vector<uint8_t> bytes(kBlock, static_cast<uint8_t>(i * 37 + 11));
   memcpy(bytes.data(), &i, sizeof i);
   return bytes;
}

/*
 * The server's disk writes pass a gate: the first kAcksBeforeKill go through, the next waits
 * until the test opens the gate after the kill, so the client dies with exactly that many
 * writes acknowledged and its other writes queued, however fast either side runs.
 */
std::mutex gGateLock;
std::condition_variable gGateCond;
bool gGateOpen = false;
int gWritesPassed = 0;

void
OpenGate()
{
   std::lock_guard<std::mutex> hold(gGateLock);
   gGateOpen = true;
   gGateCond.notify_all();
}

NfcErrorCode
GatedPwrite(void *handle, const void *buffer, uint32_t length, uint64_t offset,
            NfcFileIoDoneCb done, void *doneData)
{
   {
      std::unique_lock<std::mutex> hold(gGateLock);
      gGateCond.wait(hold, [] { return gGateOpen || gWritesPassed < kAcksBeforeKill; });
      gWritesPassed++;
   }
   return NfcFileDskOps.Pwrite(handle, buffer, length, offset, done, doneData);
}

const NfcFileOps *
GatedDiskOps()
{
   static NfcFileOps ops = [] {
      NfcFileOps o = NfcFileDskOps;
      o.Pwrite = GatedPwrite;
      return o;
   }();
   return &ops;
}

/* Opens the gate when the test leaves, also by a failed assertion. */
struct GateOpener {
   ~GateOpener() { OpenGate(); }
};

struct Write {
   GzaTest::Slots *slots;
   int index;
};

void
WriteDone(uint32_t result, void *arg, void *)
{
   auto *w = static_cast<Write *>(arg);
   if (result == NFC_SUCCESS) {
      printf("ACK %d\n", w->index);
      fflush(stdout);
   }
   w->slots->Give();
}

/* The client role: writes every block with 32 in flight until it is killed. */
TEST(AioServerDiskDrop, DISABLED_Client)
{
   const char *port = getenv(kPortVariable);
   const char *thumbprint = getenv(kThumbprintVariable);
   if (port == nullptr || thumbprint == nullptr) {
      GTEST_SKIP() << "run by DroppedClientLeavesASoundDisk";
   }
   SSL_InitLibrary(nullptr, nullptr, nullptr);
   NfcSession *session = HostSim::ConnectAioClient(atoi(port), true, thumbprint);
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
   NfcAioDiskOpenResult disk{};
   ASSERT_EQ(NfcAio_OpenFile(session, "drop.tvdk", 0, &disk, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   GzaTest::Slots slots(kInFlight);
   std::vector<std::vector<uint8_t>> blocks(kBlocks);
   std::vector<Write> writes(kBlocks);
   for (int i = 0; i < kBlocks; i++) {
      slots.Take();
      blocks[i] = BlockBytes(i);
      writes[i] = Write{&slots, i};
      ASSERT_EQ(NfcAio_AIO(disk.file, 0, 0, uint64_t{kBlock} * i, kBlock, blocks[i].data(),
                           nullptr, nullptr, WriteDone, &writes[i], nullptr, nullptr),
                NFC_ASYNC);
      printf("SENT %d\n", i);
      fflush(stdout);
   }
   /* Not reached in time: the test kills the client long before. */
   for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
   }
}

/* The indexes of the complete "<word> <index>" lines of the client's output so far. */
std::set<int>
Reported(const std::string &outputPath, const std::string &word)
{
   std::set<int> acks;
   const std::string prefix = word + " ";
   std::string text = GzaTest::ReadFileText(outputPath);
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      if (lines.eof() && text.back() != '\n') {
         break; /* the last line may be cut off by the kill */
      }
      if (line.rfind(prefix, 0) == 0) {
         acks.insert(atoi(line.c_str() + prefix.size()));
      }
   }
   return acks;
}

TEST(AioServerDiskDrop, DroppedClientLeavesASoundDisk)
{
   gGateOpen = false;
   gWritesPassed = 0;
   HostSimTest::AioServerPeer peer(true, nullptr, GatedDiskOps());
   GateOpener opener;
   const std::string path = peer.Root() + "/drop.tvdk";
   HostSimTest::MakeDisk(path, 2, uint64_t{kBlock} * kBlocks);
   setenv(kPortVariable, std::to_string(peer.Server().Port()).c_str(), 1);
   setenv(kThumbprintVariable, HostSimTest::ServerThumbprint().c_str(), 1);
   GzaTest::TempDir scratch;
   const std::string output = scratch.File("client.out");
   std::set<int> acks;
   {
      GzaTest::DaemonProcess client({"/proc/self/exe", "--gtest_filter=AioServerDiskDrop.DISABLED_Client",
                                     "--gtest_also_run_disabled_tests"},
                                    output);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      /* Killed once 64 writes are acknowledged and the next 32 sent. */
      while ((Reported(output, "ACK").size() < size_t{kAcksBeforeKill} ||
              Reported(output, "SENT").size() < size_t{kAcksBeforeKill + kInFlight}) &&
             std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      client.Stop();
      acks = Reported(output, "ACK");
      EXPECT_EQ(Reported(output, "SENT").size(), size_t{kAcksBeforeKill + kInFlight});
   }
   OpenGate();
   unsetenv(kPortVariable);
   unsetenv(kThumbprintVariable);
   ASSERT_EQ(acks.size(), size_t{kAcksBeforeKill}) << GzaTest::ReadFileText(output);
   std::vector<HostSim::AioSessionReport> reports =
      peer.Server().WaitForSessions(1, std::chrono::seconds(60));
   ASSERT_EQ(reports.size(), 1u);
   EXPECT_FALSE(reports[0].closedByClient);
   EXPECT_EQ(reports[0].reservedAfterCleanup, reports[0].reservedAtOpen);

   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   uint8_t fullCheck = RuveDodLibSettings.alwaysFullCheck;
   RuveDodLibSettings.alwaysFullCheck = 1;
   GzaTest::StartLogRecording();
   DiskHandle handle = nullptr;
   RuveDodError opened =
      RuveDod_Open(path.c_str(), RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK, nullptr, &handle);
   GzaTest::StopLogRecording();
   RuveDodLibSettings.alwaysFullCheck = fullCheck;
   ASSERT_EQ(opened, RUVEDOD_SUCCESS);
   EXPECT_FALSE(GzaTest::LoggedLinesStartingWith(
                   "RUVEDOD-SPARSE: SparseExtentCheckInternal: full SparseChecker_Check")
                   .empty());
   std::vector<uint8_t> block(kBlock);
   int wrong = 0;
   for (int i : acks) {
      ASSERT_EQ(RuveDod_Read(handle, uint64_t{kBlock} * i / 512, kBlock / 512, block.data(),
                             nullptr, nullptr),
                RUVEDOD_SUCCESS);
      wrong += block != BlockBytes(i) ? 1 : 0;
   }
   EXPECT_EQ(wrong, 0);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   RuveDod_Exit();
}

} // namespace
