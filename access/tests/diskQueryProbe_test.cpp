/*
 * The disk queries end to end: a C program over the public header loads libGrixZylAccess.so
 * by path and runs the queries against zylsim; the test compares what it printed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/tests/diskInventory.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/zylsim_process.h"

namespace {

using namespace AccessTest;
using ::testing::Not;

// Runs each test's calls in a fresh probe process against one simulator that the whole suite
// shares. A test sets the simulator's answers with Configure, calls Run with a session spec and
// the calls, and compares the complete printed text, so a changed line, order or quote fails it.
// Tests that care what reached the server also read the simulator's request log or state
// afterwards.
class DiskQueryProbe : public ::testing::Test {
protected:
   // GoogleTest runs this once before the suite's first test, so the tests share one server and
   // depend on SetUp for a fresh start.
   static void SetUpTestSuite()
   {
      sim = StartZylsim(kDiskInventory);
   }
   static void TearDownTestSuite()
   {
      // The pointer is shared with the derived fixture, whose suite starts its own simulator
      // through it, so it is released and cleared between the suites.
      delete sim;
      sim = nullptr;
   }
   void SetUp() override
   {
      // The request count is taken after the reset, so Ops leaves out whatever the log already
      // holds at that point.
      sim->Reset();
      mFirstRequest = sim->Requests().size();
   }

   /* What the probe printed for a session on spec at snapshot ("-": none) and the calls. */
   std::string Run(const std::string &spec, const std::string &snapshot,
                   const std::vector<std::string> &calls)
   {
      // Going through env sets the library search path for the probe alone and leaves this process
      // as it is. The entries after the probe's name follow its argument order: library, server,
      // port, thumbprint, spec, snapshot.
      std::vector<std::string> argv = {"env",
                                       "LD_LIBRARY_PATH=" GZA_YOXRUVEDOD_DIR,
                                       GZA_ACCESS_DISK_QUERY_PROBE,
                                       GZA_ACCESS_LIBRARY,
                                       "127.0.0.1",
                                       std::to_string(sim->Port()),
                                       sim->Thumbprint(),
                                       spec,
                                       snapshot};
      argv.insert(argv.end(), calls.begin(), calls.end());
      GzaTest::CommandResult result = GzaTest::RunCommand(argv);
      // A query that fails with an error record still gives exit code 0. Another code means that
      // loading, initialisation or the session start failed, or that a call or spec was not known.
      // The check is non-fatal because a function that returns a value cannot use ASSERT_EQ, and
      // the caller still gets the output to compare.
      EXPECT_EQ(result.exitCode, 0) << result.output;
      return result.output;
   }

   std::vector<std::string> Ops() const { return sim->OperationsSince(mFirstRequest); }

   static GzaTest::ZylsimProcess *sim;
   size_t mFirstRequest = 0;
};

GzaTest::ZylsimProcess *DiskQueryProbe::sim = nullptr;

// Joins a call's leading fields and a disk path with the probe's separator. Path("areas|-",
// kEmpty) + "|*|0" makes the five fields the areas call needs: name, snapshot, path, change id and
// start.
std::string Path(const char *prefix, const char *path)
{
   return std::string(prefix) + "|" + path;
}

// Covers each disk query on a virtual machine, then stops the session and expects the records to
// print the same again, which shows that they do not depend on the session that gave them.
TEST_F(DiskQueryProbe, VirtualMachineDisks)
{
   const std::string output =
      Run("vm|moref=vm-42", "-",
          {Path("filename", kSparse), Path("filename", kUnknown), Path("changeid|-", kSparse),
           Path("changeid|snapshot-101", kFlat), Path("changeid|-", kFlatV1),
           Path("areas|-", kSparse) + "|*|0", Path("areas|-", kEmpty) + "|*|0",
           Path("encrypted", kSparse), Path("encrypted", kSecret),
           std::string("cryptokey|7|") + kSparse + "|-|-|-",
           std::string("cryptokey|7|") + kSecret + "|-|-|-", "filename|-", "stop"});
   // Three outcomes look alike but differ. A NULL text with an error is a failure, an empty text
   // without one is a valid change id, and NULL areas without an error mean that nothing changed.
   // Crypto action 7 passes on the unencrypted disk and is refused on the encrypted one, so the
   // action matters only for the latter. The kept numbers count non-null records only: the unknown
   // file name gave none, so kept 1 is the first change id.
   const std::string expected = std::string("start\n  error: none\n") +
      "filename " + kSparse + "\n  text: \"" + kSparse + "\"\n  error: none\n" +
      "filename " + kUnknown + "\n  text: NULL\n  error: 1 \"Cannot create disk spec for disk.\"\n" +
      "changeid - " + kSparse + "\n  text: \"cid-sparse/2\"\n  error: none\n" +
      "changeid snapshot-101 " + kFlat + "\n  text: \"cid-flat/1\"\n  error: none\n" +
      "changeid - " + kFlatV1 + "\n  text: \"\"\n  error: none\n" +
      "areas - " + kSparse + " * 0\n  start: 0\n  end: 1073741824\n  count: 2\n" +
      "  area: 0 65536\n  area: 1048576 4096\n  error: none\n" +
      "areas - " + kEmpty + " * 0\n  areas: NULL\n  error: none\n" +
      "encrypted " + kSparse + "\n  encrypted: 0\n  error: none\n" +
      "encrypted " + kSecret + "\n  encrypted: 1\n  error: none\n" +
      "cryptokey 7 " + kSparse + " - - -\n  error: none\n" +
      "cryptokey 7 " + kSecret + " - - -\n  error: 3 \"Unknown crypto key action.\"\n" +
      "filename -\n  text: NULL\n  error: 3 \"Invalid disk path: null.\"\n" +
      "stop\n" +
      "kept 0:\n  text: \"" + kSparse + "\"\n" +
      "kept 1:\n  text: \"cid-sparse/2\"\n" +
      "kept 2:\n  text: \"cid-flat/1\"\n" +
      "kept 3:\n  text: \"\"\n" +
      "kept 4:\n  start: 0\n  end: 1073741824\n  count: 2\n  area: 0 65536\n" +
      "  area: 1048576 4096\n";
   EXPECT_EQ(output, expected);
}

// The session starts without error even though the spec lacks "moref=", and each query then
// reports it. The encrypted query returns 0 here just as for a plain disk, so a caller has to look
// at the error record before using the result.
TEST_F(DiskQueryProbe, MachineIdWithoutItsKeyIsRefused)
{
   const std::string output = Run("vm|vm-42", "-",
                                  {Path("filename", kSparse), Path("changeid|-", kSparse),
                                   Path("encrypted", kSparse)});
   const std::string refused = "  error: 1 \"Invalid VM MoRef: vm-42\"\n";
   EXPECT_EQ(output, std::string("start\n  error: none\n") + "filename " + kSparse +
                        "\n  text: NULL\n" + refused + "changeid - " + kSparse +
                        "\n  text: NULL\n" + refused + "encrypted " + kSparse +
                        "\n  encrypted: 0\n" + refused);
}

// The session's own snapshot takes the place of a null one: the answer cid-flat/1 is the same that
// naming snapshot-101 gives in VirtualMachineDisks, where the session has no snapshot.
TEST_F(DiskQueryProbe, SessionAtASnapshotGivesItsChangeIdForANullOne)
{
   const std::string output = Run("vm|moref=vm-42", "snapshot-101", {Path("changeid|-", kFlat)});
   EXPECT_EQ(output, std::string("start\n  error: none\nchangeid - ") + kFlat +
                        "\n  text: \"cid-flat/1\"\n  error: none\n");
}

} // namespace

/* NFC tickets of a single host: its lookup of the ticket's host always finds ha-host. */
class DiskQueryProbeHost : public DiskQueryProbe {
protected:
   // Hides the base fixture's function of the same name, so only the host inventory is started for
   // this suite. SetUp, Run and the teardown are inherited and work on the same static pointer.
   static void SetUpTestSuite()
   {
      sim = StartZylsim(kHostInventory);
   }
};

/* The ticket lines of the probe for one host text; the error line when it fails. */
std::string TicketLines(const std::string &host, uint32_t port, const char *thumbprint,
                        const char *backup, const char *service, int encrypted,
                        const std::string &sessionId, const char *ticketService = "nfc")
{
   // The order has to match what PrintTicket in the probe writes. A null field is passed as the
   // word NULL, and the closing "error: none" makes this text fit successful tickets only.
   return "  host: " + host + "\n  backupNfcAddress: " + backup +
          "\n  port: " + std::to_string(port) + "\n  service: " + ticketService +
          "\n  nfcServiceName: " + service +
          "\n  ticket: 1.0\n  sessionId: " + sessionId + "\n  sslThumbprint: " + thumbprint +
          "\n  encrypted: " + std::to_string(encrypted) + "\n  error: none\n";
}

// Follows the host texts of the ParseHostAndPort tests through a whole ticket call, from the
// simulator's answer to the printed record.
TEST_F(DiskQueryProbeHost, TicketHostTextGivesTheRecordsHostAndPort)
{
   struct Case {
      const char *hostText;
      const char *host;
      uint32_t port; /* 0: the call fails */
   } const cases[] = {
      {"host1", "host1", 902},
      {"host1:9000", "host1:9000", 9000},
      {"fe80::1", "[fe80::1]", 902},
      {"[fe80::1]:9000", "[fe80::1]:9000", 9000},
      {"host1:", "host1:", 902},
      {"host1:abc", nullptr, 0},
      {"host1:-1", nullptr, 0},
      {"host1:70000", nullptr, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.hostText);
      // SetUp ran only once, before the first case, so each round resets the simulator itself
      // before it configures the next answer.
      sim->Reset();
      // The pieces join to one JSON text, for example {"nfcTicket": {"host": "host1:9000",
      // "sessionId": "t-1"}}.
      sim->Configure(std::string(R"({"nfcTicket": {"host": ")") + c.hostText +
                     R"(", "sessionId": "t-1"}})");
      const std::string output = Run("vm|moref=vm-42", "-", {Path("ticket", kSparse) + "|1"});
      std::string expected = std::string("start\n  error: none\nticket ") + kSparse + " 1\n";
      if (c.host != nullptr) {
         expected += TicketLines(c.host, c.port, kHostThumbprint, "", "ha-nfc", 0, "t-1");
      } else {
         // A port that is no number and one out of range end in the same general error with code
         // 1, although the parser raises different exceptions for them.
         expected += "  ticket: NULL\n  error: 1 \"Unknown error occurred.\"\n";
      }
      EXPECT_EQ(output, expected);
   }
}

// Varies one part of the server's answer, or the disk, at a time and checks what it does to the
// record or the error.
TEST_F(DiskQueryProbeHost, TicketRecordOfEachKindOfAnswer)
{
   // Port 0, in the host text or in the ticket's own field, falls back to the port the session
   // connected to and not to 902. An IPv6 backup address comes back in brackets, and an encrypted
   // disk turns the service name ha-nfc into ha-nfcssl. An empty session id is refused with code
   // 3, and a server fault carrying the noNFCTicket key becomes code 14015 instead of a general
   // error.
   struct Case {
      const char *name;
      std::string control;
      const char *disk;
      std::string lines;
   } const cases[] = {
      {"port 0 is the session's", R"({"nfcTicket": {"host": "host1:0", "sessionId": "t-1"}})",
       kSparse, TicketLines("host1:0", static_cast<uint32_t>(sim->Port()), kHostThumbprint, "",
                            "ha-nfc", 0, "t-1")},
      {"ticket port 0 is the session's",
       R"({"nfcTicket": {"host": "host1", "port": 0, "sessionId": "t-1"}})", kSparse,
       TicketLines("host1", static_cast<uint32_t>(sim->Port()), kHostThumbprint, "", "ha-nfc",
                   0, "t-1")},
      {"no thumbprint",
       R"({"nfcTicket": {"host": "host1", "sessionId": "t-1", "sslThumbprint": null}})", kSparse,
       TicketLines("host1", 902, "NULL", "", "ha-nfc", 0, "t-1")},
      {"backup NFC address",
       R"({"nfcTicket": {"host": "host1", "sessionId": "t-1"}, "netConfigs": {"ha-host":)"
       R"( {"telvarBackupNFC": {"selectedVnic": ["vmk1"], "candidateVnic": [{"key": "vmk1",)"
       R"( "ip": {"dhcp": false, "ipV6": {"dhcpV6Enabled": false, "autoConfigurationEnabled":)"
       R"( false, "addresses": [{"ipAddress": "fd00::5", "prefixLength": 64, "origin":)"
       R"( "manual", "state": "preferred"}]}}}]}}}})",
       kSparse, TicketLines("host1", 902, kHostThumbprint, "[fd00::5]", "ha-nfc", 0, "t-1")},
      {"encrypted disk", R"({"nfcTicket": {"host": "host1", "sessionId": "t-1"}})", kSecret,
       TicketLines("host1", 902, kHostThumbprint, "", "ha-nfcssl", 1, "t-1")},
      {"empty session id", R"({"nfcTicket": {"host": "host1", "sessionId": ""}})", kSparse,
       "  ticket: NULL\n  error: 3 \"Invalid Session Id.\"\n"},
      {"no ticket in the host's mode",
       R"({"rules": [{"operation": "RandomAccessOpenReadonly", "fault": {"type":)"
       R"( "SystemError", "message": "host is busy", "faultMessage":)"
       R"( ["com.tarnex.zyl.host.unavailableMode.noNFCTicket"]}}]})",
       kSparse, "  ticket: NULL\n  error: 14015 \"No NFC ticket available\"\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      sim->Reset();
      sim->Configure(c.control);
      const std::string output = Run("vm|moref=vm-42", "-", {Path("ticket", c.disk) + "|1"});
      EXPECT_EQ(output, std::string("start\n  error: none\nticket ") + c.disk + " 1\n" + c.lines);
   }
}

TEST_F(DiskQueryProbeHost, LiveMigrationGuardIsRefusedOnAHost)
{
   const std::string output = Run("vm|moref=vm-42", "-", {"zindle|backup|0"});
   EXPECT_EQ(output, "start\n  error: none\nzindle backup 0\n  error: 20 \"Not a Morhallen\"\n");
   // The refusal must come before anything is sent, so no request to disable methods may show up
   // in the log.
   for (const std::string &op : Ops()) {
      EXPECT_NE(op, "DisableMethods");
   }
}

// A last field of 0 disables live migration for the requester and 1 enables it again. Disabling
// twice is an error, yet a single enable afterwards still succeeds.
TEST_F(DiskQueryProbe, LiveMigrationGuardOnAManagementServer)
{
   const std::string output = Run("vm|moref=vm-42", "-",
                                  {"zindle|backup|0", "zindle|backup|0", "zindle|backup|1"});
   EXPECT_EQ(output, std::string("start\n  error: none\n") +
                        "zindle backup 0\n  error: none\n" +
                        "zindle backup 0\n  error: 20005 \"The method RelocateVM_Task is already "
                        "disabled on vm-42.\"\n" +
                        "zindle backup 1\n  error: none\n");
   std::vector<std::string> sent;
   // Ops gives only operation names, so the requests themselves are read here to check that the
   // requester's name arrives as sourceId.
   for (const GzaTest::ZylsimRequest &r : sim->Requests()) {
      if (r.operation == "DisableMethods" || r.operation == "EnableMethods") {
         EXPECT_THAT(r.arguments, testing::HasSubstr("sourceId=backup")) << r.operation;
         sent.push_back(r.operation);
      }
   }
   // The refused second call is in the list too, so it is the server that detects the repeated
   // disable and not a state held by the library.
   EXPECT_EQ(sent, (std::vector<std::string>{"DisableMethods", "DisableMethods", "EnableMethods"}));
}

// On a datastore a file name is simply the path given, while change ids, areas and the migration
// guard are refused with code 1. "filename|" passes an empty text, not a null one, and has an
// error of its own.
TEST_F(DiskQueryProbe, DatastoreFilesAndWhatADatastoreDoesNotAnswer)
{
   const char kFile[] = "[my ds] iso/tools.iso";
   // No host is configured, so the expected ticket names the simulator's own host, and port 902
   // applies.
   sim->Configure(R"({"nfcTicket": {"sessionId": "t-ds"}})");
   const std::string output =
      Run("ds|datastore-11", "-",
          {Path("filename", kFile), "filename|", Path("ticket", kFile) + "|1",
           Path("changeid|-", kFile), Path("areas|-", kFile) + "|*|0", "zindle|backup|0"});
   const std::string refused = "  error: 1 \"Not supported operation.\"\n";
   EXPECT_EQ(output, std::string("start\n  error: none\n") + "filename " + kFile +
                        "\n  text: \"" + kFile + "\"\n  error: none\n" +
                        "filename \n  text: NULL\n  error: 1 \"Cannot get file name.\"\n" +
                        "ticket " + kFile + " 1\n" +
                        TicketLines("hyx01.zyl.local", 902, kKeyHostThumbprint, "", "qela-nfc", 0, "t-ds",
                                    "qela-nfc") +
                        "changeid - " + kFile + "\n  text: NULL\n" + refused + "areas - " +
                        kFile + " * 0\n  areas: NULL\n" + refused + "zindle backup 0\n" + refused);
   std::vector<std::string> tickets;
   // One FileManagement request for the whole run means that the ticket takes a single request and
   // the refused calls add none.
   for (const GzaTest::ZylsimRequest &r : sim->Requests()) {
      if (r.operation == "FileManagement") {
         tickets.push_back(r.arguments);
      }
   }
   EXPECT_EQ(tickets.size(), 1u) << testing::PrintToString(tickets);
}

// The session's object and snapshot select the disk, so the path argument has no effect:
// "whatever" gives the file name, change id and areas of the snapshot's disk.
TEST_F(DiskQueryProbe, FirstClassDiskAtItsSnapshot)
{
   // Supplies the last three fields of a cryptokey call: host, thumbprint and key tag.
   const std::string keyArgs = std::string("|hyx01.zyl.local|") + kKeyHostThumbprint + "|tag-1";
   const std::string output =
      Run("fcd|fcd-1|datastore-11|fsnap-1", "-",
          {"filename|whatever", "changeid|-|whatever", "areas|-|whatever|*|0",
           "encrypted|whatever", "cryptokey|0|whatever" + keyArgs});
   EXPECT_EQ(output, std::string("start\n  error: none\n") +
                        "filename whatever\n  text: \"[my ds] fcd/data-000001.tvdk\"\n"
                        "  error: none\n"
                        "changeid - whatever\n  text: \"cid-fsnap/1\"\n  error: none\n"
                        "areas - whatever * 0\n  start: 0\n  end: 1073741824\n  count: 1\n"
                        "  area: 8192 512\n  error: none\n"
                        "encrypted whatever\n  encrypted: 1\n  error: none\n"
                        "cryptokey 0 whatever hyx01.zyl.local " +
                        kKeyHostThumbprint + " tag-1\n  error: none\n");
   // The search starts at the hostKeys section, so a tag-1 elsewhere before it cannot satisfy the
   // check.
   const std::string pushed = sim->State();
   EXPECT_THAT(pushed.substr(pushed.find("\"hostKeys\"")), testing::HasSubstr("tag-1"));

   // This is a new process and session without a reset in between, so the key pushed above is
   // still on the simulator for action 1 to remove. The second call passes an empty host and a
   // null thumbprint and fails because no host can be found. The empty field shows as two spaces
   // in the echoed call.
   const std::string removed =
      Run("fcd|fcd-1|datastore-11|fsnap-1", "-",
          {"cryptokey|1|whatever" + keyArgs, "cryptokey|1|whatever||-|tag-1"});
   EXPECT_EQ(removed, std::string("start\n  error: none\n") +
                         "cryptokey 1 whatever hyx01.zyl.local " + kKeyHostThumbprint +
                         " tag-1\n  error: none\n" +
                         "cryptokey 1 whatever  - tag-1\n  error: 1 \"cannot find the host\"\n");
   const std::string after = sim->State();
   EXPECT_THAT(after.substr(after.find("\"hostKeys\"")), Not(testing::HasSubstr("tag-1")));
}

// With task-41 running, the call ends with code 5 and an empty message, which the probe prints as
// a bare pair of quotes.
TEST_F(DiskQueryProbe, LiveMigrationIsNotRefusedWhileTheMachineMoves)
{
   sim->Configure(R"({"tasks": {"task-41": {"state": "running"}}})");
   const std::string output = Run("vm|moref=vm-42", "-", {"zindle|backup|0"});
   /* The guard's own task-in-progress fault carries no message text. */
   EXPECT_EQ(output, "start\n  error: none\nzindle backup 0\n  error: 5 \"\"\n");
}
