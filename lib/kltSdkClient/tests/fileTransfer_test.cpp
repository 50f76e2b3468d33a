/*
 * Download and upload over the server's datastore file interface, in the connection's session.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/zylsimFixture.h"
#include "zyl/zylTypes.h"

namespace KltSdkClientTest {
namespace {

using Pendrix::Ref;
using ::testing::Contains;

// Moves files both ways through a logged-in connection and checks the bytes, the error texts and
// the requests the simulator saw. Downloads start from files written straight into the simulator's
// folder, and uploads are read back from there, so each direction is checked without relying on
// the other. The set-up logs in and then marks the log, which leaves only the transfers in the
// request lists. This query is appended to each transfer path and names the datacenter and the
// datastore, whose directory is ds1.
const std::string kQuery = "?dcPath=DC1&dsName=ds1";

class FileTransferTest : public ZylsimTest {
protected:
   void SetUp() override
   {
      ZylsimTest::SetUp();
      // The results of mkdir are ignored, so a directory that already exists does no harm. The
      // parent has to come first, as mkdir creates one level only.
      mkdir((sim->FolderRoot() + "/ds1").c_str(), 0700);
      mkdir((sim->FolderRoot() + "/ds1/vm1").c_str(), 0700);
      conn = Connect();
      conn->Login(kAdmin, kAdminPassword);
      MarkLog();
   }

   // The temporary stream is destroyed at the end of the statement, which flushes and closes the
   // file before the caller asks the server for it. Binary mode keeps the bytes as given.
   static void WriteFile(const std::string &relative, const std::string &contents)
   {
      std::ofstream(sim->FolderRoot() + "/ds1/" + relative, std::ios::binary) << contents;
   }

   // Returns the text of the client exception. An exception of another type is not caught and
   // fails the test by itself; a transfer that succeeds is recorded as a failure here.
   std::string ExpectFailure(const std::function<void()> &transfer)
   {
      try {
         transfer();
      } catch (const KltSdkClient::KltSdkException &e) {
         return e.what();
      }
      ADD_FAILURE() << "no failure";
      return {};
   }

   Ref<KltSdkClient::RpcConnection> conn;
};

TEST_F(FileTransferTest, DownloadsWholeBodiesOfAnySize)
{
   std::string binary;
   // Every seventh byte, starting with the first, is zero, and the others run through the byte
   // values modulo 256. Code that treated the body as a C string would return nothing at all.
   for (int i = 0; i < 1000; i++) {
      binary += static_cast<char>(i % 7 == 0 ? 0 : i);
   }
   WriteFile("vm1/empty.txt", "");
   WriteFile("vm1/disk.tvdk", binary);
   EXPECT_EQ(conn->GetFile("/folder/vm1/empty.txt" + kQuery), "");
   EXPECT_EQ(conn->GetFile("/folder/vm1/disk.tvdk" + kQuery), binary);

   std::vector<GzaTest::ZylsimRequest> requests = Requests();
   // One request per download. Index 1 is the second file, and its query is recorded without the
   // question mark.
   ASSERT_EQ(requests.size(), 2u);
   EXPECT_EQ(requests[1].method, "GET");
   EXPECT_EQ(requests[1].path, "/folder/vm1/disk.tvdk");
   EXPECT_EQ(requests[1].query, "dcPath=DC1&dsName=ds1");
   EXPECT_TRUE(requests[1].cookie);
}

TEST_F(FileTransferTest, BadStatusesGiveTheirTexts)
{
   Pendrix::Service::ScopedLogCapture capture;
   std::string missing = "/folder/vm1/missing.tvdk" + kQuery;
   EXPECT_EQ(ExpectFailure([&] { conn->GetFile(missing); }),
             "Got bad HTTP response during feteching file (Not Found)");
   EXPECT_THAT(capture->GetLines(kLoggerName),
               Contains(" Error fetching file " + missing + ": 404 (Not Found)."));

   std::string noFolder = "/folder/nofolder/a.tvdk" + kQuery;
   EXPECT_EQ(ExpectFailure([&] { conn->PutFile(noFolder, "x"); }),
             "Got bad HTTP response during uploading file (Not Found)");
   EXPECT_THAT(capture->GetLines(kLoggerName),
               Contains(" Error putting file " + noFolder + ": 404 (Not Found)."));

   // This connection has not logged in. It asks for the same missing file, yet gets Unauthorized
   // and not Not Found, so the session is checked ahead of the file.
   Ref<KltSdkClient::RpcConnection> anonymous = Connect();
   EXPECT_EQ(ExpectFailure([&] { anonymous->GetFile(missing); }),
             "Got bad HTTP response during feteching file (Unauthorized)");
}

TEST_F(FileTransferTest, UploadsNewAndReplacedFiles)
{
   std::string path = "/folder/vm1/desc.tvdk" + kQuery;
   conn->PutFile(path, "first"); /* created: 201 */
   // The length is given because the text holds a zero byte: 6 + 1 + 5 = 12. Without it the string
   // would end after "second".
   conn->PutFile(path, std::string("second\0bytes", 12)); /* replaced: 200 */
   EXPECT_EQ(GzaTest::ReadFileText(sim->FolderRoot() + "/ds1/vm1/desc.tvdk"),
             std::string("second\0bytes", 12));
   std::vector<GzaTest::ZylsimRequest> requests = Requests();
   ASSERT_EQ(requests.size(), 2u);
   EXPECT_EQ(requests[0].status, 201);
   EXPECT_EQ(requests[1].status, 200);
   EXPECT_TRUE(requests[1].cookie);
}

TEST_F(FileTransferTest, UnsendableRequestIsCannotConnect)
{
   Pendrix::Service::ScopedLogCapture capture;
   /* The per-request user agent reads the thumbprint again: now it no longer matches. */
   RegisterThumbprint("127.0.0.1", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33");
   EXPECT_EQ(ExpectFailure([&] { conn->GetFile("/folder/vm1/a" + kQuery); }),
             "Cannot conect to server");
   EXPECT_EQ(ExpectFailure([&] { conn->PutFile("/folder/vm1/a" + kQuery, "x"); }),
             "Cannot conect to server");
   EXPECT_THAT(capture->GetLines(kLoggerName),
               Contains(::testing::StartsWith("Cannot connect to Server: ")));
   // Both transfers failed before a request reached the simulator.
   EXPECT_TRUE(Ops().empty());
   // The thumbprint is registered by address and not for this connection alone, so the matching
   // one is put back for whatever connects to the simulator next.
   RegisterThumbprint("127.0.0.1", sim->Thumbprint());
}

TEST_F(FileTransferTest, CookieSetByATransferStaysOutOfTheConnection)
{
   // Folder replies now try to set a session cookie with a useless value. Had the connection taken
   // it over from the first download, the second download and the session query below would go out
   // with it and fail.
   sim->Configure(R"({"folderSetCookie": "tarnex_soap_session=0000; Path=/"})");
   WriteFile("vm1/a.txt", "a");
   EXPECT_EQ(conn->GetFile("/folder/vm1/a.txt" + kQuery), "a");
   EXPECT_EQ(conn->GetFile("/folder/vm1/a.txt" + kQuery), "a");
   Ref<Zyl::UserSession> session = conn->GetUserSession();
   EXPECT_TRUE(conn->IsSessionActive(session->GetKey(), kAdmin));
}

} // namespace
} // namespace KltSdkClientTest
