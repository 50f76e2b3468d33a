/*
 * The host switch of an AIO session between two test NFC servers behind their daemons (A, and
 * B serving the same files with other file handles): A asks for the switch (ABORT_SESSION with
 * NFC_SERVER_SWITCHING_SESSION) while two files are open; reads issued while A holds back its
 * close replies wait and then run on B with B's handles. Also the recoverable failures that
 * leave the session on A, a second request dropped, and a failure on A's side that ends the
 * session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "pendrix/captureSink.h"
#include "support/nfcAioFrames.h"
#include "support/nfcClientHelper.h"
#include "support/nfcLogLines.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/nfc_server_sim.h"

namespace {

using GzaTest::JsonLineValue;
using GzaTest::NfcServerOptions;
using GzaTest::NfcServerSim;
using NfcTest::AioBody;
using NfcTest::AioFrame;
using NfcTest::Logged;
using NfcTest::LoggedSoon;
using NfcTest::NfcLines;
using Pendrix::Service::ScopedLogCapture;

constexpr uint32_t kFileSize = 256 * 1024;
constexpr uint32_t kPool = 7;

std::string
Hex(const std::string &bytes)
{
   return GzaTest::ToHex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string
Abort36()
{
   return Hex(AioFrame(NFC_AIO_MSG_ABORT_SESSION, 0,
                       AioBody().Size(4).U32(0, NFC_SERVER_SWITCHING_SESSION)));
}

std::string
Upper(std::string text)
{
   std::transform(text.begin(), text.end(), text.begin(),
                  [](unsigned char c) { return static_cast<char>(toupper(c)); });
   return text;
}

std::string
Pattern(unsigned seed)
{
   std::mt19937 rng(seed);
   std::string out(kFileSize, '\0');
   for (char &c : out) {
      c = static_cast<char>(rng());
   }
   return out;
}

/* A little-endian field of bytes bytes at offset of a logged frame's body. */
uint64_t
BodyField(const std::string &line, size_t offset, size_t bytes)
{
   std::string hex = JsonLineValue(line, "body");
   uint64_t value = 0;
   for (size_t i = 0; i < bytes && (offset + i) * 2 + 2 <= hex.size(); i++) {
      value |= static_cast<uint64_t>(std::stoul(hex.substr((offset + i) * 2, 2), nullptr, 16))
               << (8 * i);
   }
   return value;
}

uint64_t
BodyU64(const std::string &line, size_t offset)
{
   return BodyField(line, offset, 8);
}

uint32_t
BodyU32(const std::string &line, size_t offset)
{
   return static_cast<uint32_t>(BodyField(line, offset, 4));
}

/* What the switch callbacks saw; the test waits for the post-switch call. */
struct Switcher {
   NfcSwitchTarget target{};
   std::string ip = "127.0.0.1";
   std::string host;
   std::string ticket = "ticket-B";
   std::string thumbprint;
   NfcErrorCode preResult = NFC_SUCCESS;
   /* When set, the pre-switch callback returns only once release is set. */
   bool hold = false;
   bool release = false;

   std::mutex lock;
   std::condition_variable cond;
   int postCalls = 0;
   uint32_t postResult = 0xffffffffu;
   NfcSwitchTarget *postTarget = nullptr;

   static NfcErrorCode Pre(void *arg, NfcSwitchTarget **out)
   {
      Switcher *s = static_cast<Switcher *>(arg);
      std::unique_lock<std::mutex> hold(s->lock);
      s->cond.wait_for(hold, std::chrono::seconds(20), [&] { return !s->hold || s->release; });
      s->target.hostName = s->host.empty() ? nullptr : s->host.c_str();
      s->target.serverIp = s->ip.c_str();
      s->target.sessionId = s->ticket.c_str();
      s->target.sslThumbprint = s->thumbprint.c_str();
      s->target.agentType = 1;
      *out = &s->target;
      return s->preResult;
   }
   static void Post(void *arg, uint32_t result, NfcSwitchTarget *target)
   {
      Switcher *s = static_cast<Switcher *>(arg);
      std::lock_guard<std::mutex> hold(s->lock);
      s->postCalls++;
      s->postResult = result;
      s->postTarget = target;
      s->cond.notify_all();
   }
   bool WaitPost()
   {
      std::unique_lock<std::mutex> hold(lock);
      return cond.wait_for(hold, std::chrono::seconds(30), [&] { return postCalls > 0; });
   }
   void Release()
   {
      std::lock_guard<std::mutex> hold(lock);
      release = true;
      cond.notify_all();
   }
};

/* A read of one whole file from a thread of its own (admission may wait for the switch). */
struct Reader {
   NfcAioFile *file = nullptr;
   std::string data = std::string(kFileSize, '\0');
   NfcErrorCode result = NFC_ASYNC;
   std::thread thread;

   void Start(NfcAioFile *f)
   {
      file = f;
      thread = std::thread([this] {
         result = NfcAio_AIO(file, NFC_AIO_IO_READ, 0, 0, kFileSize, data.data(), nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
      });
   }
};

class SwitchHost : public ::testing::Test {
protected:
   /* A's script and whether B runs; callbacks: none, only post, or both. */
   void Start(const std::string &scriptA, bool withPre = true)
   {
      mMemStart = NfcMemGetInUse();
      NfcServerOptions a;
      a.authd = true;
      a.scriptJson = scriptA;
      mA = std::make_unique<NfcServerSim>(a);
      mA->WriteFile("a.img", mDataA);
      mA->WriteFile("b.img", mDataB);
      NfcServerOptions b;
      b.authd = true;
      b.root = mA->Root();
      b.scriptJson = R"({"aio_handle_base": 100})";
      b.authdScriptJson = R"({"tickets": ["ticket-B"]})";
      mB = std::make_unique<NfcServerSim>(b);
      mSwitch.thumbprint = Upper(mB->Sha1Thumbprint());
      mSwitch.target.port = static_cast<uint32_t>(mB->Port());

      NfcTest::AuthdClient client = NfcTest::ConnectAuthd(*mA, true, &mCnx);
      ASSERT_TRUE(client.ok) << client.errorText;
      mSession = client.session;
      NfcHostSwitchCallbacks callbacks{&mSwitch, withPre ? Switcher::Pre : nullptr, &mSwitch,
                                       Switcher::Post};
      ASSERT_EQ(Nfc_SetSessionCallbacks(mSession, NFC_CALLBACK_SWITCHHOST, &callbacks),
                NFC_SUCCESS);
      NfcAioSessionParams params{0, 131072, 8, 0};
      ASSERT_EQ(NfcAio_OpenSession(mSession, &params), NFC_SUCCESS);
      for (int i = 0; i < 2; i++) {
         ASSERT_EQ(NfcAio_OpenFile(mSession, i == 0 ? "a.img" : "b.img", 0, &mFiles[i],
                                   nullptr, nullptr, nullptr),
                   NFC_SUCCESS);
      }
   }
   /* Saves socket options and the pool tag; A asks for the switch after the pool reply. */
   void Trigger()
   {
      NfcAioSocketOptions options{0, 0, 131072, 0, 0, 0};
      ASSERT_EQ(NfcAio_SetSocketOptions(mSession, &options), NFC_SUCCESS);
      ASSERT_EQ(NfcAio_SetResourcePool(mSession, kPool), NFC_SUCCESS);
   }
   /*
    * A switch whose first close A holds back: the reads issued then wait in admission for the
    * switch; returns once the post-switch callback has run and the reads have ended.
    */
   void SwitchWithQueuedReads(const std::string &extraScript, Reader (&readers)[2])
   {
      Start(R"({"aio_inject": [{"after": "NFC_AIO_MSG_RESOURCE_POOL", "hex": ")" + Abort36() +
            R"("}], "aio_gate": {"on": "NFC_AIO_MSG_CLOSE_FILE", "file": "gate"})" +
            extraScript + "}");
      Trigger();
      ASSERT_TRUE(mA->WaitForFrames("NFC_AIO_MSG_CLOSE_FILE", 1));
      for (int i = 0; i < 2; i++) {
         readers[i].Start(mFiles[i].file);
      }
      mA->WriteFile("gate", "");
      ASSERT_TRUE(mSwitch.WaitPost());
      for (Reader &r : readers) {
         r.thread.join();
      }
   }
   void ExpectReadsFromA()
   {
      for (int i = 0; i < 2; i++) {
         std::string data(kFileSize, '\0');
         EXPECT_EQ(NfcAio_AIO(mFiles[i].file, NFC_AIO_IO_READ, 0, 0, kFileSize, data.data(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                   NFC_SUCCESS);
         EXPECT_TRUE(data == (i == 0 ? mDataA : mDataB));
      }
      EXPECT_EQ(mB->Frames("NFC_AIO_MSG_IO").size(), 0u);
   }
   void TearDown() override
   {
      if (mSession != nullptr) {
         Nfc_CloseSessionAndCnx(mSession, mCnx);
      }
      EXPECT_EQ(NfcMemGetInUse(), mMemStart);
   }
   std::vector<std::string> Transitions(const ScopedLogCapture &capture)
   {
      std::vector<std::string> out;
      const std::string mark = "Transitioning from state NFC_AIO_SWITCH_HOST_";
      for (const std::string &line : capture->GetLines()) {
         size_t at = line.find(mark);
         if (at != std::string::npos) {
            size_t to = line.find("to state NFC_AIO_SWITCH_HOST_", at);
            out.push_back(line.substr(to + 29, line.size() - to - 30));
         }
      }
      return out;
   }

   std::string mDataA = Pattern(1);
   std::string mDataB = Pattern(2);
   std::unique_ptr<NfcServerSim> mA;
   std::unique_ptr<NfcServerSim> mB;
   CnxConnection *mCnx = nullptr;
   NfcSession *mSession = nullptr;
   NfcAioDiskOpenResult mFiles[2]{};
   Switcher mSwitch;
   uint64_t mMemStart = 0;
};

TEST_F(SwitchHost, FilesAndQueuedReadsMoveToTheNewServer)
{
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_INFO);
   Reader readers[2];
   SwitchWithQueuedReads("", readers);
   EXPECT_EQ(mSwitch.postResult, NFC_SUCCESS);
   EXPECT_EQ(mSwitch.postTarget, &mSwitch.target);
   EXPECT_EQ(readers[0].result, NFC_SUCCESS);
   EXPECT_EQ(readers[1].result, NFC_SUCCESS);
   EXPECT_TRUE(readers[0].data == mDataA);
   EXPECT_TRUE(readers[1].data == mDataB);

   /* A saw both closes and its AIO session closed; no read reached it. */
   EXPECT_EQ(mA->Frames("NFC_AIO_MSG_CLOSE_FILE").size(), 2u);
   EXPECT_EQ(mA->Frames("NFC_AIO_MSG_CLOSE_SESSION").size(), 1u);
   EXPECT_EQ(mA->Frames("NFC_AIO_MSG_IO").size(), 0u);
   /* B: the classic exchange, the AIO open with the context's parameters, the reopens. */
   EXPECT_EQ(mB->Handovers(), std::vector<std::string>{"nfcssl"});
   std::vector<std::string> types = mB->MessageTypes();
   EXPECT_NE(std::find(types.begin(), types.end(), "NFC_AIO_SESSION_OPEN"), types.end());
   std::vector<std::string> open = mB->Frames("NFC_AIO_MSG_OPEN_SESSION");
   ASSERT_EQ(open.size(), 1u);
   EXPECT_EQ(BodyU32(open[0], 0), 0u);
   EXPECT_EQ(BodyU32(open[0], 4), 131072u);
   EXPECT_EQ(BodyU32(open[0], 8), 8u);
   std::vector<std::string> reopen = mB->Frames("NFC_AIO_MSG_OPEN_FILE");
   ASSERT_EQ(reopen.size(), 2u);
   for (const std::string &frame : reopen) {
      EXPECT_EQ(BodyU64(frame, 8), 0u) << frame;
      EXPECT_EQ(BodyU32(frame, 16), 2u) << frame;
   }
   /* Closed from the last to the first, reopened in the reverse order of the closes. */
   EXPECT_EQ(mFiles[0].file->serverHandle, 100u);
   EXPECT_EQ(mFiles[1].file->serverHandle, 101u);
   std::vector<std::string> io = mB->Frames("NFC_AIO_MSG_IO");
   ASSERT_GE(io.size(), 2u);
   for (const std::string &frame : io) {
      std::string handle = JsonLineValue(frame, "handle");
      EXPECT_TRUE(handle == "100" || handle == "101") << frame;
   }
   /* Socket options and the pool tag re-applied on B. */
   std::vector<std::string> sockets = mB->Frames("NFC_AIO_MSG_SOCKET_OPTIONS");
   ASSERT_EQ(sockets.size(), 1u);
   EXPECT_EQ(BodyU32(sockets[0], 0), 131072u);
   std::vector<std::string> pools = mB->Frames("NFC_AIO_MSG_RESOURCE_POOL");
   ASSERT_EQ(pools.size(), 1u);
   EXPECT_EQ(BodyU32(pools[0], 0), kPool);

   EXPECT_EQ(Transitions(capture),
             (std::vector<std::string>{"INIT", "CONNECT_TO_NEW_SERVER", "SESSION_EXCL_LOCKED",
                                       "CLOSE_FILE", "CLOSE_SESSION", "SWAP_TO_NEW_SERVER",
                                       "OPEN_SESSION", "OPEN_FILE", "NONE"}));
   for (const std::string &line : capture->GetLines()) {
      EXPECT_EQ(line.find("ticket-B"), std::string::npos) << line;
   }
   /* The switch thread writes its timing line after the post-switch callback has returned. */
   EXPECT_TRUE(LoggedSoon(capture, "NfcAioSwitchHostThread: Time for switch: "));
   /* The session goes on with B until its close. */
   std::string data(kFileSize, '\0');
   EXPECT_EQ(NfcAio_AIO(mFiles[0].file, NFC_AIO_IO_READ, 0, 0, kFileSize, data.data(), nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_TRUE(data == mDataA);
   EXPECT_EQ(NfcAio_CloseSession(mSession), NFC_SUCCESS);
   EXPECT_EQ(mB->Frames("NFC_AIO_MSG_CLOSE_FILE").size(), 2u);
}

struct RecoverableCase {
   const char *name;
   bool withPre;
   const char *host;     /* the record's host name */
   const char *ticket;   /* the session ID handed to B's daemon */
   const char *logged;   /* a line of the failure */
   bool daemonReached;   /* B's daemon saw a connection */
};

TEST_F(SwitchHost, RecoverableFailuresKeepTheSessionOnTheCurrentServer)
{
   const RecoverableCase cases[] = {
      {"no pre-switch callback", false, "", "ticket-B",
       "NfcAioPreSwitchHostCallback: PreSwitchHost callback is not set", false},
      {"the current host", true, "127.0.0.1", "ticket-B",
       "same as existing server: 127.0.0.1", false},
      {"ticket refused", true, "", "wrong-ticket",
       "Connecting to new server for switch host failed", true},
   };
   for (const RecoverableCase &c : cases) {
      SCOPED_TRACE(c.name);
      ScopedLogCapture capture;
      NfcLines lines(NFC_LOG_INFO);
      mSwitch.host = c.host;
      mSwitch.ticket = c.ticket;
      mSwitch.postCalls = 0;
      Start(R"({"aio_inject": [{"after": "NFC_AIO_MSG_RESOURCE_POOL", "hex": ")" + Abort36() +
                  R"("}]})",
            c.withPre);
      Trigger();
      ASSERT_TRUE(mSwitch.WaitPost());
      EXPECT_EQ(mSwitch.postResult, NFC_SERVER_SWITCHING_FAILED);
      EXPECT_TRUE(Logged(capture, c.logged));
      EXPECT_TRUE(Logged(capture, "Continuing to run on current server."));
      EXPECT_EQ(mB->DaemonConnections() > 0, c.daemonReached);
      EXPECT_EQ(mB->Handovers().size(), 0u);
      ExpectReadsFromA();
      EXPECT_EQ(NfcAio_CloseSession(mSession), NFC_SUCCESS);
      EXPECT_EQ(mA->Frames("NFC_AIO_MSG_CLOSE_FILE").size(), 2u);
      Nfc_CloseSessionAndCnx(mSession, mCnx);
      mSession = nullptr;
      mCnx = nullptr;
      EXPECT_EQ(NfcMemGetInUse(), mMemStart);
   }
}

TEST_F(SwitchHost, SecondRequestDuringASwitchIsDropped)
{
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_INFO);
   mSwitch.hold = true;
   mSwitch.preResult = NFC_INVALID_ARGUMENT;
   Start(R"({"aio_inject": [{"after": "NFC_AIO_MSG_RESOURCE_POOL", "hex": ")" + Abort36() +
         Abort36() + R"("}]})");
   Trigger();
   /* The pre-switch callback holds the switch until the second request has been seen. */
   for (int i = 0; i < 2000 && !Logged(capture, "Dropping initiate switch host request."); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(Logged(capture, "NfcAioClientReceiveLoop: Switch Host workflow is already inprogress. "
                               "Dropping initiate switch host request."));
   mSwitch.Release();
   ASSERT_TRUE(mSwitch.WaitPost());
   EXPECT_EQ(mSwitch.postResult, NFC_SERVER_SWITCHING_FAILED);
   EXPECT_TRUE(Logged(capture, "Failed to execute host switch callback: NFC_INVALID_ARGUMENT"));
   ExpectReadsFromA();
   EXPECT_EQ(mSwitch.postCalls, 1);
}

TEST_F(SwitchHost, FailedCloseOnTheOldServerEndsTheSession)
{
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_INFO);
   Reader readers[2];
   SwitchWithQueuedReads(R"(, "aio_errors": {"NFC_AIO_MSG_CLOSE_SESSION": {"code": 8,
                         "text": "no close"}})",
                         readers);
   for (const Reader &r : readers) {
      EXPECT_EQ(r.result, NFC_SERVER_SHUTDOWN);
   }
   EXPECT_EQ(mSwitch.postResult, NFC_SERVER_SHUTDOWN);
   EXPECT_TRUE(Logged(capture, "NfcAioSwitchHostThread: Unable to close session for switch host"));
   EXPECT_TRUE(Logged(capture, "Switching session to new server failed with an "
                               "unrecoverableerror"));
   EXPECT_EQ(mB->Frames().size(), 0u);
   /* The files stay in the session and go with its close. */
   EXPECT_EQ(NfcAio_CloseFile(mFiles[0].file, nullptr, nullptr, nullptr), NFC_SERVER_SHUTDOWN);
}

TEST(SwitchHostStates, NamesOfTheNineStates)
{
   const char *const names[] = {"NONE",         "INIT",          "CONNECT_TO_NEW_SERVER",
                                "SESSION_EXCL_LOCKED", "CLOSE_FILE", "CLOSE_SESSION",
                                "SWAP_TO_NEW_SERVER",  "OPEN_SESSION", "OPEN_FILE"};
   for (uint32_t i = 0; i < 9; i++) {
      EXPECT_EQ(std::string(NfcAioSwitchHostStateName(i)),
                std::string("NFC_AIO_SWITCH_HOST_") + names[i]);
   }
   EXPECT_STREQ(NfcAioSwitchHostStateName(9), "Unrecognized Switch Host State");
   EXPECT_STREQ(NfcAioSwitchHostStateName(0xffffffffu), "Unrecognized Switch Host State");
}

} // namespace
