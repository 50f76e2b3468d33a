/*
 * The host side of the test world as the NBD extent's NFC transport uses it: a client reaches
 * nfc_aio_server through the daemon's hand-over with a ticket's session id, TLS checked
 * against the thumbprint the tickets carry, and runs an AIO session with it. The daemon refuses
 * another session id, the client refuses another thumbprint before any NFC message, and a
 * spliced connection the daemon shuts in the middle ends the client's reads with an error. And
 * the whole world as its start-up script makes it, through the settings it hands out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utilMem.h"
#include "connect/cnx.h"
#include "file/fileIO.h"
#include "nbdclient/nbdClientFS.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcNames.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "ssl/ssl.h"
#include "ssl/sslIdDb.h"
#include "ssl/sslVerify.h"
#include "string/str.h"
#include "tools/hostsim/aio/aioServer.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"
#include "tools/testsupport/world_process.h"

namespace {

constexpr char kSession[] = "hyx-world-session";
constexpr char kFile[] = "ds1/vm-alpha/raw.bin";
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kFileBytes = 16 * kChunk;

std::string
Pattern(size_t n)
{
   std::string bytes(n, '\0');
   for (size_t i = 0; i < n; i++) {
      bytes[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xFF);
   }
   return bytes;
}

/* nfc_aio_server over a datastore root behind authdsim in splice mode, one certificate. */
class HostRoad {
public:
   explicit HostRoad(const std::string &scriptJson)
   {
      std::filesystem::create_directories(mDir.File("appdata/Tarnex/SSL"));
      std::filesystem::create_directories(mDir.File("datastores/ds1/vm-alpha"));
      mCert = GzaTest::MakeTestCertificate(mDir.Path());
      std::filesystem::copy_file(mCert.certFile, mDir.File("appdata/Tarnex/SSL/rui.crt"));
      std::filesystem::copy_file(mCert.keyFile, mDir.File("appdata/Tarnex/SSL/rui.key"));
      GzaTest::WriteFileText(mDir.File("datastores/") + kFile, Pattern(kFileBytes));

      GzaTest::ServerProcessOptions nfc;
      nfc.argv = {std::string(GZA_BINARY_DIR) + "/tools/hostsim/nfc_aio_server", "--root",
                  mDir.File("datastores")};
      nfc.environment = {"GZA_COMMON_APPDATA=" + mDir.File("appdata")};
      nfc.stderrPath = mDir.File("nfc.log");
      mNfc = std::make_unique<GzaTest::ServerProcess>(nfc);

      GzaTest::WriteFileText(mDir.File("authd.json"), scriptJson);
      GzaTest::ServerProcessOptions authd;
      authd.argv = {"python3", GzaTest::SourcePath("tools/hostsim/authdsim.py"), "--cert",
                    mCert.certFile, "--key", mCert.keyFile, "--splice-port",
                    std::to_string(mNfc->Port()), "--script", mDir.File("authd.json"),
                    "--log", AuthdLog()};
      authd.stderrPath = mDir.File("authd.err");
      mAuthd = std::make_unique<GzaTest::ServerProcess>(authd);
   }

   int Port() const { return mAuthd->Port(); }
   const std::string &Dir() const { return mDir.Path(); }
   const std::string &Thumbprint() const { return mCert.sha1Thumbprint; }
   std::string AuthdLog() const { return mDir.File("authd.jsonl"); }
   /* What the two servers said, for a failure's message. */
   std::string Logs() const
   {
      return GzaTest::ReadFileText(mDir.File("nfc.log")) +
             GzaTest::ReadFileText(mDir.File("authd.err")) + GzaTest::ReadFileText(AuthdLog());
   }
   /* The daemon's log lines that hold text. */
   std::vector<std::string> Logged(const std::string &text) const
   {
      std::vector<std::string> out;
      for (const std::string &line : GzaTest::ReadFileLines(AuthdLog())) {
         if (line.find(text) != std::string::npos) {
            out.push_back(line);
         }
      }
      return out;
   }
   /*
    * The lines that hold text once there is one: the daemon writes a spliced connection's line
    * after both of its directions end, which may be after the client has seen the end.
    */
   std::vector<std::string> AwaitLogged(const std::string &text) const
   {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::vector<std::string> lines = Logged(text);
      while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         lines = Logged(text);
      }
      return lines;
   }

private:
   GzaTest::TempDir mDir;
   GzaTest::TestCertificate mCert;
   std::unique_ptr<GzaTest::ServerProcess> mNfc;
   std::unique_ptr<GzaTest::ServerProcess> mAuthd;
};

/* The connect of the NBD extent's NFC transport: the session id as the proxy secret. */
struct Client {
   NfcSession *session = nullptr;
   CnxConnection *cnx = nullptr;
   std::string error;

   Client(int port, const std::string &thumbprint, const char *sessionId)
   {
      SSLVerifyParam record = {};
      Str_FormatTruncating(record.hostName, sizeof record.hostName, "%s", "127.0.0.1");
      Str_FormatTruncating(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
                           thumbprint.c_str());
      const uint32_t flags = NFC_SESSION_FLAG_ABORTABLE;
      char *text = nullptr;
      if (!Nfc_EstablishAuthdCnxWithClientInfo("127.0.0.1", &record, nullptr, sessionId,
                                               NFC_QEL_AGENT, nullptr,
                                               static_cast<uint32_t>(port), 1, &session, &cnx,
                                               nullptr, &text, 10000, 0, "grix", "world",
                                               &flags)) {
         session = nullptr;
         cnx = nullptr;
      }
      error = text != nullptr ? text : "";
      Mem_Free(text);
   }
   ~Client()
   {
      if (session != nullptr) {
         if (NfcAio_IsAioSession(session)) {
            (void)NfcAio_CloseSession(session);
         }
         Nfc_CloseSessionAndCnx(session, cnx);
      }
   }
   /* Reads the file in chunks; the bytes read until the first failure, and its result. */
   NfcErrorCode Read(std::string *bytes)
   {
      NfcErrorCode result = NfcAio_OpenSession(session, nullptr);
      if (result != NFC_SUCCESS) {
         return result;
      }
      NfcAioFile *file = HostSim::OpenRawFile(session, kFile, FILEIO_ACTION_OPEN);
      if (file == nullptr) {
         return NFC_FILE_ERROR;
      }
      std::string chunk(kChunk, '\0');
      for (uint32_t offset = 0; offset < kFileBytes; offset += kChunk) {
         result = NfcAio_AIO(file, NFC_AIO_IO_READ, 0, offset, kChunk, chunk.data(), nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
         if (result != NFC_SUCCESS) {
            break;
         }
         *bytes += chunk;
      }
      (void)NfcAio_CloseFile(file, nullptr, nullptr, nullptr);
      return result;
   }
};

/* The NBD extent's open of a world disk with the ticket's parts, then a read of sector 0. */
void
OpenWorldDisk(int port, const std::string &thumbprint, const std::string &datastorePath)
{
   SSLId *id = SSLId_FromString(1, thumbprint.c_str());
   ASSERT_NE(id, nullptr);
   ASSERT_TRUE(SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id));
   SSLId_Free(id);
   NBD_Context *ctx = nullptr;
   NbdDiskInfo info = {};
   uint32_t err = 0;
   const std::string name = "qela-nfcssl://" + datastorePath + "@127.0.0.1:" +
                            std::to_string(port) + "!" + kSession;
   ASSERT_EQ(NBD_ClientOpen(name.c_str(), 0, 0, &ctx, &info, &err), NBD_ERR_SUCCESS) << err;
   EXPECT_GT(info.capacity, 0u);
   std::string sector(512, '\0');
   struct iovec in = {sector.data(), sector.size()};
   EXPECT_EQ(NBD_ClientRead(ctx, 0, 1, &in, &err), NBD_ERR_SUCCESS) << err;
   EXPECT_EQ(NBD_ClientClose(ctx, &err), NBD_ERR_SUCCESS);
}

class HostRoadTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      unsetenv(CNX_PROXY_ENV);
   }
};

TEST_F(HostRoadTest, TheTicketsSessionReachesTheServerBehindTheDaemon)
{
   HostRoad host("{\"tickets\": [\"hyx-world-session\"]}");
   Client client(host.Port(), GzaTest::UpperThumbprint(host.Thumbprint()), kSession);
   ASSERT_NE(client.session, nullptr) << client.error << "\n" << host.Logs();
   std::string bytes;
   ASSERT_EQ(client.Read(&bytes), NFC_SUCCESS);
   EXPECT_EQ(bytes, Pattern(kFileBytes));
   EXPECT_EQ(host.Logged("\"event\": \"handover\"").size(), 1u);

   /* The NBD extent's own open of the same road, of a disk of the world. */
   GzaTest::CommandResult made = GzaTest::RunCommand(
      {std::string(GZA_BINARY_DIR) + "/tools/hostsim/world/worldgen", "make", host.Dir(),
       "--nfc-port", std::to_string(host.Port()), "--thumbprint", host.Thumbprint()});
   ASSERT_EQ(made.exitCode, 0) << made.output;
   OpenWorldDisk(host.Port(), host.Thumbprint(), "[ds1] vm-alpha/vm-alpha_1.tvdk");
   EXPECT_EQ(host.Logged("\"event\": \"handover\"").size(), 2u);
}

TEST_F(HostRoadTest, RefusalsComeBeforeAnyDiskByte)
{
   HostRoad host("{\"tickets\": [\"hyx-world-session\"]}");
   const struct {
      const char *name;
      std::string thumbprint;
      const char *session;
   } cases[] = {
      {"another session id", host.Thumbprint(), "zylsim-ticket-1"},
      {"another thumbprint", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",
       kSession},
   };
   for (const auto &c : cases) {
      Client client(host.Port(), c.thumbprint, c.session);
      EXPECT_EQ(client.session, nullptr) << c.name;
      EXPECT_FALSE(client.error.empty()) << c.name;
   }
   EXPECT_TRUE(host.Logged("\"event\": \"handover\"").empty());
   /* The daemon never heard the session of the other thumbprint: TLS ended first. */
   EXPECT_EQ(host.Logged("\"text\": \"SESSION ").size(), 1u);
}

TEST_F(HostRoadTest, ADroppedConnectionEndsTheReadsWithAnError)
{
   HostRoad host("{\"tickets\": [\"hyx-world-session\"], \"splice_drop_after\": 300000}");
   Client client(host.Port(), host.Thumbprint(), kSession);
   ASSERT_NE(client.session, nullptr) << client.error << "\n" << host.Logs();
   std::string bytes;
   EXPECT_NE(client.Read(&bytes), NFC_SUCCESS);
   EXPECT_LT(bytes.size(), 300000u);
   EXPECT_EQ(bytes, Pattern(kFileBytes).substr(0, bytes.size()));
   const std::vector<std::string> spliced = host.AwaitLogged("\"event\": \"splice\"");
   ASSERT_EQ(spliced.size(), 1u);
   EXPECT_NE(spliced[0].find("\"dropped\": true"), std::string::npos) << spliced[0];
}

TEST_F(HostRoadTest, TheStartedWorldHandsOutWhatAClientNeeds)
{
   GzaTest::WorldProcess world;
   EXPECT_EQ(world.User(), "backup@zyl.local");
   EXPECT_FALSE(world.Password().empty());
   EXPECT_EQ(world.ZylsimThumbprint().size(), 59u);
   const std::string port = world.Value("GZA_WORLD_AUTHD_PORT");
   ASSERT_FALSE(port.empty());
   OpenWorldDisk(std::stoi(port), world.HostThumbprint(), "[ds1] vm-beta/vm-beta_2.tvdk");

   const std::string untouched = world.DiskPath("[ds1] vm-alpha/vm-alpha_1.tvdk");
   const std::string changed = world.DiskPath("[ds1] vm-beta/vm-beta_2.tvdk");
   const std::string before = world.Sum(changed);
   const std::string other = world.Sum(untouched);
   world.Generation2();
   EXPECT_NE(world.Sum(changed), before);
   EXPECT_EQ(world.Sum(untouched), other);
   /* The chain's child holds its own writes only: 2.5 MiB, then 1 MiB and two 64 KiB chunks. */
   EXPECT_EQ(world.Allocated(world.DiskPath("[ds1] vm-alpha/vm-alpha-000001.tvdk")),
             (2560u + 1024u + 128u) * 1024u);
}

} // namespace
