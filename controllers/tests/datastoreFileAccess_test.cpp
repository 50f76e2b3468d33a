/*
 * Datastore files over the simulator's datastore HTTP file interface (inventory:
 * support/wyvInventory.h, datacenter "DC 1" in folder "F", datastore "my ds"), and the
 * fetcher's choice of encoding. Request paths are checked byte for byte against Python's
 * urllib.parse.quote(s, safe='').
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "controllers/datastoreFileAccess.h"
#include "controllers/fetchDiskDB.h"
#include "controllers/tvdkDescriptor.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "support/wyvInventory.h"
#include "tools/testsupport/server_process.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;
using ::testing::Contains;
using YoxRuveDodCommon::Controller::DiskDB;
using YoxRuveDodCommon::Util::DatastoreFileAccess;
using YoxRuveDodCommon::Util::DatastoreUrlParts;

/* Python's quote(text, safe='') of each text, once or twice. */
std::vector<std::string> PythonQuoted(const std::vector<std::string> &texts, int times)
{
   // With -c, Python's argv[0] is "-c" itself, so argv[1] is the number of rounds and the texts
   // start at argv[2]. Each result is printed on its own line, and an empty text gives an empty
   // line, which keeps results and texts at the same index.
   std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, urllib.parse\n"
      "for t in sys.argv[2:]:\n"
      "    for _ in range(int(sys.argv[1])):\n"
      "        t = urllib.parse.quote(t, safe='')\n"
      "    print(t)\n",
      std::to_string(times)};
   argv.insert(argv.end(), texts.begin(), texts.end());
   GzaTest::CommandResult run = GzaTest::RunCommand(argv);
   // A non-fatal check, because ASSERT macros need a function that returns void. After a failed
   // run the list may be short, so the caller compares sizes before it indexes.
   EXPECT_EQ(run.exitCode, 0) << run.output;
   std::vector<std::string> quoted;
   std::istringstream in(run.output);
   for (std::string line; std::getline(in, line);) {
      quoted.push_back(line);
   }
   return quoted;
}

// Builds file accessors on the datacenter whose inventory path is "F/DC 1". Mode 0 escapes the
// query values twice and mode 1 once; the tests that give no mode run with double escaping.
class DatastoreFileTest : public WyvTest {
protected:
   Ref<Zyl::Datacenter> Datacenter()
   {
      return KltSdkClient::Util::MakeStub<Zyl::Datacenter>(*conn, std::string("datacenter-2"));
   }

   DatastoreFileAccess File(const std::string &name, int32_t mode = 0)
   {
      return DatastoreFileAccess(conn.get(), name, Datacenter(), mode);
   }
};

// The name in brackets is the datastore and the rest is the path, both trimmed of outer spaces.
// The first "]" ends the datastore name, so "[ds] a]b" keeps its second bracket in the path. A
// missing "[" is tolerated, and a name without brackets serves as both path and datastore.
TEST_F(DatastoreFileTest, UrlPartsOfTheFileName)
{
   struct Case {
      const char *fileName;
      const char *path;
      const char *datastore;
   } cases[] = {
      {"[my ds] dir a/x y.tvdk", "dir a/x y.tvdk", "my ds"},
      {"  [ my ds ]   a.tvdk  ", "a.tvdk", "my ds"},
      {"ds2] a/b.tvdk", "a/b.tvdk", "ds2"},
      {"plain.tvdk", "plain.tvdk", "plain.tvdk"},
      {"[ds] a]b", "a]b", "ds"},
   };
   for (const Case &c : cases) {
      DatastoreUrlParts parts = File(c.fileName).GetUrlParts();
      EXPECT_EQ(parts.prefix, "/folder/");
      EXPECT_EQ(parts.path, c.path) << c.fileName;
      EXPECT_EQ(parts.datastoreName, c.datastore) << c.fileName;
      EXPECT_EQ(parts.datacenterPath, "F/DC 1") << c.fileName;
   }
   // Marked after the good names, so that the operations checked at the end are those of the
   // refused names.
   sim->Mark();
   Pendrix::Service::ScopedLogCapture capture;
   // An opening bracket that is not closed, one that comes after the closing bracket, and one that
   // stands alone.
   for (const char *bad : {"[ds1 a.tvdk", "a]b[c", "["}) {
      EXPECT_EQ(RefusalOf([&] { File(bad).GetUrlParts(); }), "Fail to get datastore name") << bad;
      EXPECT_THAT(capture->GetLines("zylaccess"),
                  Contains(std::string("Not valid fileName format ") + bad));
   }
   std::string text;
   EXPECT_EQ(RefusalOf([&] { File("[ds1 a.tvdk").Download(text); }), "Fail to get datastore name");
   // A malformed name is refused before the server is asked for anything, by Download as well as
   // by GetUrlParts.
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

TEST_F(DatastoreFileTest, RequestPathsMatchPythonsQuoting)
{
   // The path is escaped once in either mode; only the query values differ. In mode 0 the "/" of
   // "F/DC 1" becomes %2F and then %252F, and the space becomes %20 and then %2520. Mode 1 stops
   // after the first round.
   EXPECT_EQ(File("[my ds] dir a/x y.tvdk", 0).BuildRequestPath(File("[my ds] dir a/x y.tvdk").GetUrlParts()),
             "/folder/dir%20a/x%20y.tvdk?dcPath=F%252FDC%25201&dsName=my%2520ds");
   EXPECT_EQ(File("[my ds] dir a/x y.tvdk", 1).BuildRequestPath(File("[my ds] dir a/x y.tvdk").GetUrlParts()),
             "/folder/dir%20a/x%20y.tvdk?dcPath=F%2FDC%201&dsName=my%20ds");

   // The texts cover URL delimiters, UTF-8 bytes, marks that quoting leaves alone, the empty
   // string and a text that already looks escaped. "%25" must not be taken as done: one round
   // gives %2525 and two give %252525.
   const std::vector<std::string> texts = {"my ds", "a%b+c&d?e#f=g", "\xc3\xbc~_.-:;@!$'()*,", "F/DC 1",
                                           "", "%25", "[x]"};
   for (int32_t mode : {0, 1}) {
      std::vector<std::string> once = PythonQuoted(texts, 1);
      std::vector<std::string> query = PythonQuoted(texts, mode == 0 ? 2 : 1);
      ASSERT_EQ(once.size(), texts.size());
      ASSERT_EQ(query.size(), texts.size());
      for (size_t i = 0; i < texts.size(); i++) {
         /* Path pieces are split at "/" before escaping: only a text without one is a piece. */
         bool piece = texts[i].find('/') == std::string::npos;
         // The same text is used as the last path piece, the datastore name and the datacenter
         // path, so one request checks all three places. A text with a "/" is left out of the path
         // but still tested in the query.
         DatastoreUrlParts parts{"/folder/", piece ? "p/" + texts[i] : "p", texts[i], texts[i]};
         // An empty text still counts as a piece: the path "p/" must keep its final slash.
         std::string expected = "/folder/p" + (piece ? "/" + once[i] : std::string()) +
                                "?dcPath=" + query[i] + "&dsName=" + query[i];
         EXPECT_EQ(File("x", mode).BuildRequestPath(parts), expected) << texts[i] << " mode " << mode;
      }
   }
   /* A leading "/" leaves no trace; empty pieces inside stay. */
   DatastoreUrlParts parts{"/folder/", "/a//b c/", "ds", "DC"};
   EXPECT_EQ(File("x", 1).BuildRequestPath(parts), "/folder/a//b%20c/?dcPath=DC&dsName=ds");
}

TEST_F(DatastoreFileTest, DownloadAndUploadThroughTheServer)
{
   PutDatastoreFile("dir a/x y.tvdk", "# Disk DescriptorFile\nddb.uuid = \"60 00\"\n");
   PutDatastoreFile("empty.tvdk", "");
   // Set after the files are put in place, ahead of the transfers listed at the end.
   sim->Mark();
   LogLevelScope level(conn->GetLogger(), 6);
   Pendrix::Service::ScopedLogCapture capture;
   std::string text;
   File("[my ds] dir a/x y.tvdk").Download(text);
   EXPECT_EQ(text, "# Disk DescriptorFile\nddb.uuid = \"60 00\"\n");
   EXPECT_THAT(capture->GetLines("zylaccess"), Contains("Http retrieve file [my ds] dir a/x y.tvdk"));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("Send http request to /folder/dir%20a/x%20y.tvdk?dcPath=F%252FDC%25201&dsName=my%2520ds"));

   File("[my ds] dir a/x y.tvdk").Upload("new text\n");
   EXPECT_EQ(ReadDatastoreFile("dir a/x y.tvdk"), "new text\n");
   EXPECT_THAT(capture->GetLines("zylaccess"), Contains("Http upload file [my ds] dir a/x y.tvdk"));

   // An empty file is refused although the transfer itself works: its GET stands in the list of
   // transfers below, so the refusal follows the reply.
   EXPECT_EQ(RefusalOf([&] { File("[my ds] empty.tvdk").Download(text); }),
             "Could not retrieve tvdk file.");
   EXPECT_THAT(capture->GetLines("zylaccess"), Contains("Got a empty tvdk content."));
   EXPECT_EQ(Transfers(),
             (std::vector<std::string>{
                "GET /folder/dir%20a/x%20y.tvdk?dcPath=F%252FDC%25201&dsName=my%2520ds",
                "PUT /folder/dir%20a/x%20y.tvdk?dcPath=F%252FDC%25201&dsName=my%2520ds",
                "GET /folder/empty.tvdk?dcPath=F%252FDC%25201&dsName=my%2520ds"}));
}

TEST_F(DatastoreFileTest, DroppedUploadRaisesAndLeavesTheFileWhole)
{
   PutDatastoreFile("whole.tvdk", "original\n");
   // The rule covers two PUTs, so a single repeat of the upload would be dropped as well.
   sim->Sim().Configure(
      R"({"rules": [{"method": "PUT", "path": "/folder/whole.tvdk", "drop": true, "times": 2}]})");
   // Any standard exception will do here; what matters is that the upload does not return
   // normally.
   EXPECT_THROW(File("[my ds] whole.tvdk").Upload("replacement\n"), std::exception);
   EXPECT_EQ(ReadDatastoreFile("whole.tvdk"), "original\n");
}

/* Reads one file's disk database with the mode it is run with. */
class ReadOne : public YoxRuveDodCommon::Util::TvdkAccessAction {
public:
   ReadOne(KltSdkClient::RpcConnection *conn, Ref<Zyl::Datacenter> dc, std::string name)
      : mConn(conn), mDc(std::move(dc)), mName(std::move(name))
   {
   }
   void Run(int32_t mode, DiskDB &metadata) override
   {
      // Recorded before the download, so that a run that fails is counted too.
      modes.push_back(mode);
      std::string text;
      DatastoreFileAccess(mConn, mName, mDc, mode).Download(text);
      YoxRuveDodCommon::Util::TvdkDescriptor descriptor(text);
      descriptor.ParseDDB();
      // Reached only when download and parsing have succeeded; a throw leaves metadata as the
      // fetcher passed it in.
      metadata = descriptor.GetEntries();
   }
   std::vector<int32_t> modes;

private:
   KltSdkClient::RpcConnection *mConn;
   Ref<Zyl::Datacenter> mDc;
   std::string mName;
};

// Runs the fetcher against two 6.7 versions and 7.0. On 6.7 the double-encoded attempt fails and a
// single-encoded one follows; if that fails too, its exception reaches the caller. On 7.0 there is
// no second attempt, and a missing file ends in empty metadata without an exception.
TEST_F(DatastoreFileTest, FetcherFallsBackToSingleEncodingOnlyOn67)
{
   PutDatastoreFile("f.tvdk", "ddb.uuid = \"60 01\"\n");
   struct Case {
      const char *apiVersion;
      const char *file;
      int32_t modeAfter;
      std::vector<int32_t> runs;
      DiskDB metadata;
      const char *refusal;
   } cases[] = {
      {"6.7.1", "[my ds] f.tvdk", 1, {0, 1}, {{"uuid", "60 01"}}, "no exception"},
      {"6.7", "[my ds] f.tvdk", 1, {0, 1}, {{"uuid", "60 01"}}, "no exception"},
      {"7.0", "[my ds] f.tvdk", 0, {0}, {{"uuid", "60 01"}}, "no exception"},
      {"7.0", "[my ds] missing.tvdk", 7, {0}, {}, "no exception"},
      {"6.7.1", "[my ds] missing.tvdk", 7, {0, 1}, {},
       "Got bad HTTP response during feteching file (Not Found)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.apiVersion) + " " + c.file);
      // The cases rely on f.tvdk, put in place before the loop, still being there after this
      // reset.
      sim->Sim().Reset();
      sim->Sim().Configure(std::string(R"({"about": {"apiVersion": ")") + c.apiVersion + "\"}}");
      Pendrix::Service::ScopedLogCapture capture;
      ReadOne action(conn.get(), Datacenter(), c.file);
      // 7 is neither encoding mode, so finding it afterwards shows that a failed fetch did not set
      // the mode.
      int32_t mode = 7;
      // The stale entry must be gone in every case, also when the fetch fails.
      DiskDB metadata = {{"stale", "x"}};
      EXPECT_EQ(RefusalOf([&] { YoxRuveDodCommon::Util::FetchDiskDB(conn, action, mode, metadata); }),
                c.refusal);
      EXPECT_EQ(mode, c.modeAfter);
      EXPECT_EQ(action.modes, c.runs);
      EXPECT_EQ(metadata, c.metadata);
      std::vector<std::string> fetchLines;
      for (const auto &record : capture->GetRecords()) {
         // Each record is reduced to its level and the text before the first comma, which leaves
         // out the variable detail.
         if (record.text.rfind("Fail to fetch ddb", 0) == 0) {
            fetchLines.push_back(std::to_string(record.level) + " " +
                                 record.text.substr(0, record.text.find(',')));
         }
      }
      std::vector<std::string> expected;
      // Two runs mean that the first one failed, and so does a single run without metadata. The
      // missing file on 7.0 therefore expects the level 4 line alone, while on 6.7.1 the level 3
      // line follows it.
      if (c.runs.size() == 2 || c.metadata.empty()) {
         expected.push_back("4 Fail to fetch ddb with double encoding");
      }
      if (c.runs.size() == 2 && c.metadata.empty()) {
         expected.push_back("3 Fail to fetch ddb with single encoding");
      }
      EXPECT_EQ(fetchLines, expected);
   }
}

} // namespace
} // namespace ControllerTest
