/*
 * The disk spec base: the NFC ticket of a disk (over the simulator's ticket template), the
 * cached datacenter and the base SAN rule. The disk is a datastore disk of the demo inventory
 * (datastore-11 "ds1", mounted on hyx01.zyl.local and on hyx02.zyl.local, which is in
 * maintenance mode); its ticket is the datastore's.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controllers/datastoreDiskSpec.h"
#include "controllers/diskNfcTicket.h"
#include "controllers/nfcTicketRequest.h"
#include "controllers/yoxRuveDodCommonException.h"
#include "ferun/ferunFaults.h"
#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;
using ::testing::Contains;
using ::testing::Not;
using YoxRuveDodCommon::DiskNfcTicket;
using YoxRuveDodCommon::Controller::DatastoreDiskSpec;

// The key is recognized only as the first message of a SystemError fault, where it turns the fault
// into error code 14015.
constexpr char kNoTicketKey[] = "com.tarnex.zyl.host.unavailableMode.noNFCTicket";
constexpr char kHyx01Thumbprint[] = "3a:7f:22:91:0c:5e:b4:6d:18:e2:9f:40:cd:73:a1:58:06:bb:e4:2c";

// Builds the reference locally from type, id and the connection's version text. No server is
// asked, so an id that does not exist is noticed only when the reference is used.
Ref<Ferun::MoRef> DatastoreRef(KltSdkClient::RpcConnection &conn, const std::string &id)
{
   return Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), id,
                           conn.GetStubAdapter()->GetVersionText());
}

class DiskSpecImplTest : public ControllerTest {
protected:
   std::unique_ptr<DatastoreDiskSpec> Disk(bool readOnly = true)
   {
      return std::make_unique<DatastoreDiskSpec>(conn.get(), readOnly,
                                                 DatastoreRef(*conn, "datastore-11"),
                                                 "[ds1] a/b.tvdk");
   }

   /* The ticket with the simulator's template set to the control document's template. */
   std::unique_ptr<DiskNfcTicket> Ticket(const std::string &templateJson, bool useSsl)
   {
      // Reset comes first so that a template from an earlier case cannot leak into this one; after
      // Configure it would discard the new template.
      sim->Sim().Reset();
      sim->Sim().Configure(R"({"nfcTicket": )" + templateJson + "}");
      std::unique_ptr<DiskNfcTicket> ticket;
      // The disk is a temporary that ends with this statement, while the ticket lives on. That
      // works because no key is pushed for it, so the ticket's destructor has nothing to ask of
      // the disk.
      Disk()->GetNfcTicket(ticket, useSsl, false);
      return ticket;
   }
};

TEST_F(DiskSpecImplTest, ServiceOfTheTicketPicksAgentAndServiceName)
{
   // The service named in the ticket decides the agent: "nfc" gives kind 1 and the "ha-" prefix,
   // the simulator's default "qela-nfc" gives kind 0. SSL only appends "ssl" to the service name,
   // so "nfc" becomes "ha-nfcssl" while GetTicketService still returns "nfc".
   struct Case {
      const char *templateJson;
      bool useSsl;
      uint32_t agentKind;
      const char *serviceName;
      const char *ticketService;
   } cases[] = {
      {R"({"service": "nfc"})", false, 1, "ha-nfc", "nfc"},
      {R"({"service": "nfc"})", true, 1, "ha-nfcssl", "nfc"},
      {"{}", true, 0, "qela-nfcssl", "qela-nfc"},
      {"{}", false, 0, "qela-nfc", "qela-nfc"},
   };
   for (const Case &c : cases) {
      // Names the template and mode in every failure message, as the cases share the same checks.
      SCOPED_TRACE(std::string(c.templateJson) + (c.useSsl ? " ssl" : " plain"));
      std::unique_ptr<DiskNfcTicket> ticket = Ticket(c.templateJson, c.useSsl);
      ASSERT_TRUE(ticket);
      EXPECT_EQ(ticket->GetAgentKind(), c.agentKind);
      EXPECT_EQ(ticket->GetServiceName(), c.serviceName);
      EXPECT_EQ(ticket->GetTicketService(), c.ticketService);
      EXPECT_EQ(ticket->GetHostName(), "hyx01.zyl.local");
      EXPECT_EQ(ticket->GetBackupNfcAddress(), "");
      EXPECT_EQ(ticket->GetPort(), 902u);
      EXPECT_EQ(ticket->GetTicketText(), "1.0");
      // Only the prefix is fixed; the rest is left open.
      EXPECT_THAT(ticket->GetSessionId(), ::testing::StartsWith("zylsim-ticket-"));
      EXPECT_EQ(ticket->GetSslThumbprint(), kHyx01Thumbprint);
      EXPECT_FALSE(ticket->IsKeyPushed());
      EXPECT_EQ(ticket->GetClientTag(), "");
   }
   // The service must match exactly. "NFC" fails on case, and "qela-nfcssl" fails because it is a
   // name formed on the client side, not one that a ticket may carry.
   for (const char *service : {"NFC", "qela-nfcssl", ""}) {
      try {
         Ticket(std::string(R"({"service": ")") + service + "\"}", true);
         ADD_FAILURE() << service << " accepted";
      } catch (const KltSdkClient::KltSdkException &e) {
         // The refused service is appended to the message as received.
         EXPECT_EQ(std::string(e.what()),
                   std::string("Cannot establish NFC connection. Unknown service type: ") +
                      service);
      }
   }
}

TEST_F(DiskSpecImplTest, ServerCallsOfATicketRequest)
{
   // A port in the ticket replaces the usual 902, and a null thumbprint arrives as an empty string
   // rather than as an error.
   std::unique_ptr<DiskNfcTicket> ticket = Ticket(R"({"port": 40902, "sslThumbprint": null})",
                                                  true);
   EXPECT_EQ(ticket->GetPort(), 40902u);
   EXPECT_EQ(ticket->GetSslThumbprint(), "");
   EXPECT_EQ(sim->Arguments("FileManagement"),
             std::vector<std::string>{"ds=Datastore:datastore-11"});
   // One ticket costs one fetch of the internal content, one request for the ticket and one search
   // for its host. The host is found by name, so the search by address is never needed.
   for (const char *op : {"RetrieveInternalContent", "FileManagement", "FindAllByDnsName"}) {
      EXPECT_EQ(Count(op), 1u) << op << " " << testing::PrintToString(Ops());
   }
   EXPECT_EQ(Count("FindAllByIp"), 0u);

   /* A datastore disk is never encrypted: asked to push its key, the ticket pushes none. */
   ticket.reset();
   // Called on the disk directly instead of through Ticket(), which always passes false for the
   // key push. The template configured above stays in force.
   Disk()->GetNfcTicket(ticket, true, true);
   EXPECT_FALSE(ticket->IsKeyPushed());
   EXPECT_EQ(ticket->GetClientTag(), "");
}

TEST_F(DiskSpecImplTest, TicketWithoutAPortGoesToPort902AndSaysSoAtLevel4)
{
   const std::string lines[] = {
      "NFC ticket did not specify a port to establish an NFC connection to host "
      "hyx01.zyl.local. If this ticket was granted by an Hyx host, make sure the tarnex-authd "
      "service is listed in /etc/services. Look for a line reading \"tarnex-authd 902/tcp\" in "
      "/etc/services.",
      "Falling back to default port #902"};
   // The loop changes the level on the connection's own logger, so the old value is kept to be put
   // back at the end.
   const int32_t level = conn->GetLogger()->GetLevel();
   // Level 3 must hide both lines and level 4 must show them. The fallback to port 902 itself does
   // not depend on the level.
   for (int32_t at : {3, 4}) {
      conn->GetLogger()->SetLevel(at);
      // Created before the request, because only lines logged during its lifetime can be examined.
      Pendrix::Service::ScopedLogCapture capture;
      std::unique_ptr<DiskNfcTicket> ticket = Ticket(R"({"port": null})", false);
      EXPECT_EQ(ticket->GetPort(), 902u) << at;
      std::vector<std::string> seen = capture->GetLines("zylaccess");
      for (const std::string &line : lines) {
         if (at >= 4) {
            EXPECT_THAT(seen, Contains(line));
         } else {
            EXPECT_THAT(seen, Not(Contains(line)));
         }
      }
   }
   conn->GetLogger()->SetLevel(level);
}

/*
 * A port no TCP connection can have is the server's fault, refused with a clear text; 0 is
 * not refused but handed on, for the session to put its own port in its place.
 */
TEST_F(DiskSpecImplTest, TicketPortOutsideTheTcpRangeIsRefused)
{
   EXPECT_EQ(Ticket(R"({"port": 0})", true)->GetPort(), 0u);
   // One value below the range, the first one above it, and the largest 32-bit signed number,
   // which must be refused rather than cut down to 16 bits: 65536 would otherwise turn into 0,
   // which is accepted.
   for (int port : {-1, 65536, 2147483647}) {
      try {
         Ticket(R"({"port": )" + std::to_string(port) + "}", true);
         ADD_FAILURE() << port << " accepted";
      } catch (const KltSdkClient::KltSdkException &e) {
         EXPECT_EQ(std::string(e.what()),
                   "Cannot establish NFC connection. Invalid port: " + std::to_string(port));
      }
   }
   // The upper bound is inclusive: 65535 passes and 65536, tested above, does not.
   EXPECT_EQ(Ticket(R"({"port": 65535})", true)->GetPort(), 65535u);
}

TEST_F(DiskSpecImplTest, HostInMaintenanceIsLoggedAndStillServes)
{
   Pendrix::Service::ScopedLogCapture capture;
   // The capitals are deliberate: the host is found although the inventory spells it
   // hyx02.zyl.local, and the ticket keeps the spelling the server sent.
   std::unique_ptr<DiskNfcTicket> ticket = Ticket(R"({"host": "HYX02.zyl.local"})", false);
   ASSERT_TRUE(ticket);
   EXPECT_EQ(ticket->GetHostName(), "HYX02.zyl.local");
   // Maintenance mode is only reported in the log; the ticket is handed out all the same.
   EXPECT_THAT(capture->GetLines("zylaccess"), Contains("The host is in maintenance mode"));
}

TEST_F(DiskSpecImplTest, UnknownHostIsSearchedByNameThenByAddress)
{
   /* 127.0.0.1 is no host's name nor address in the demo inventory. */
   Pendrix::Service::ScopedLogCapture capture;
   try {
      Ticket(R"({"host": "127.0.0.1"})", false);
      ADD_FAILURE() << "ticket for an unknown host";
   } catch (const KltSdkClient::KltSdkException &e) {
      // The exception does not name the host; the log line checked next is where it can be found.
      EXPECT_STREQ(e.what(), "Can't find host object by hostname");
   }
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("Can't find host object for hostname 127.0.0.1."));
   // Both searches run exactly once: the address is tried after the name has found nothing, and
   // the request fails when that finds nothing either.
   EXPECT_EQ(Count("FindAllByDnsName"), 1u);
   EXPECT_EQ(Count("FindAllByIp"), 1u);
}

/* A ticket without a host is for the host of the connection, and that one is unknown here. */
TEST_F(DiskSpecImplTest, TicketWithoutAHostNamesTheConnectionsHost)
{
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_THROW(Ticket(R"({"host": null})", false), KltSdkClient::KltSdkException);
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("Can't find host object for hostname 127.0.0.1."));
}

// Makes the simulator answer the datastore ticket request with a SystemError. The argument is
// pasted into the rule unquoted, so it must be a complete JSON array.
std::string FaultRule(const std::string &messagesJson)
{
   return R"({"rules": [{"operation": "FileManagement", "fault": {"type": "SystemError",)"
          R"( "message": "host is busy", "faultMessage": )" +
          messagesJson + "}}]}";
}

TEST_F(DiskSpecImplTest, HostWithoutTicketsInItsModeGivesCode14015)
{
   // Differs from the real key only in the case of its last letter. A comparison that ignores
   // case, or stops before the end, would wrongly accept it.
   std::string changed = kNoTicketKey;
   changed.back() = 'T';
   ASSERT_EQ(std::string(kNoTicketKey).size(), 47u);
   // The key may come as a bare string or as the "key" of an object, but only the first message
   // counts: in second place it is ignored. An empty list must be handled too, and leaves the
   // fault as it is.
   struct Case {
      std::string messages;
      bool noTicket;
   } cases[] = {
      {std::string("[\"") + kNoTicketKey + "\", \"other\"]", true},
      {std::string("[{\"key\": \"") + kNoTicketKey + "\", \"message\": \"m\"}]", true},
      {"[\"" + changed + "\"]", false},
      {std::string("[\"other\", \"") + kNoTicketKey + "\"]", false},
      {"[]", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.messages);
      sim->Sim().Reset();
      sim->Sim().Configure(FaultRule(c.messages));
      Pendrix::Service::ScopedLogCapture capture;
      std::unique_ptr<DiskNfcTicket> ticket;
      try {
         // Either exception is possible here. The catch block that runs tells which way the fault
         // was taken, and each one checks that this was expected for the case.
         Disk()->GetNfcTicket(ticket, false, false);
         ADD_FAILURE() << "ticket despite the fault";
      } catch (const YoxRuveDodCommon::YoxErrorException &e) {
         EXPECT_TRUE(c.noTicket);
         EXPECT_EQ(e.GetCode(), 14015u);
         EXPECT_STREQ(e.what(), "No NFC ticket available");
      } catch (const Ferun::Fault::SystemError::Exception &e) {
         EXPECT_FALSE(c.noTicket);
         // Without the key the server's fault reaches the caller unchanged, with its type and
         // text.
         EXPECT_STREQ(e.what(), "host is busy");
      }
      // The output parameter stays empty after both kinds of failure.
      EXPECT_FALSE(ticket);
      // The log line is written in both cases, so the server's own text is kept even where the
      // caller only sees code 14015.
      EXPECT_THAT(capture->GetLines("zylaccess"),
                  Contains("Can't get ticket for disk. host is busy"));
   }
}

TEST_F(DiskSpecImplTest, BothVmTicketFormsSendTheirArguments)
{
   Ref<Ferun::MoRef> vm = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::VirtualMachine>(), "vm-42",
                                           conn->GetStubAdapter()->GetVersionText());
   Ref<Zyl::NfcService::Ticket> ticket;
   // The flag selects the server operation: false opens the disk for writing through
   // RandomAccessOpen, true uses RandomAccessOpenReadonly.
   YoxRuveDodCommon::RequestNfcTicket(*conn, vm, 2001, false, ticket);
   ASSERT_TRUE(ticket);
   EXPECT_EQ(ticket->GetHost(), "hyx01.zyl.local");
   // Cleared so that the check after the second request cannot pass on the first ticket.
   ticket = nullptr;
   YoxRuveDodCommon::RequestNfcTicket(*conn, vm, 2001, true, ticket);
   ASSERT_TRUE(ticket);
   EXPECT_EQ(sim->Arguments("RandomAccessOpen"),
             std::vector<std::string>{"vm=VirtualMachine:vm-42; diskDeviceKey=2001"});
   // The recorded read-only request lists the machine alone, while the writable one also carries
   // diskDeviceKey=2001.
   EXPECT_EQ(sim->Arguments("RandomAccessOpenReadonly"),
             std::vector<std::string>{"vm=VirtualMachine:vm-42"});
   // The internal content is fetched anew for each of the two requests and not kept on the
   // connection.
   EXPECT_EQ(Count("RetrieveInternalContent"), 2u);
}

/* The base rule on its own: the datastore kind answers false without it. */
class BaseRuleDisk : public DatastoreDiskSpec {
public:
   using DatastoreDiskSpec::DatastoreDiskSpec;
   // The qualified name bypasses virtual dispatch, so the base class body runs instead of the
   // datastore kind's own answer.
   bool BaseRule(std::string &reason) { return DiskSpecImpl::SupportSanTransport(reason); }
};

// Four combinations of the two properties: supported and enabled, supported without a value for
// enabled, neither, and enabled with supported set to null. Only the first may refuse a write.
constexpr char kClusteredInventory[] = R"({
  "server": {"apiType": "Morhallen"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "datacenter-1", "name": "DC",
    "datastoreFolder": {"children": [
      {"kind": "datastore", "id": "datastore-1", "name": "shared", "clusteredTvdkSupported": true,
       "clusteredTvdkEnabled": true},
      {"kind": "datastore", "id": "datastore-2", "name": "marked", "clusteredTvdkSupported": true},
      {"kind": "datastore", "id": "datastore-3", "name": "plain"},
      {"kind": "datastore", "id": "datastore-4", "name": "unmarked", "clusteredTvdkSupported": null,
       "clusteredTvdkEnabled": true}]}}]}
})";

TEST(DiskSpecImplSan, ClusteredDatastoreRefusesWritesOnly)
{
   ControllerSim clustered(kClusteredInventory);
   Ref<KltSdkClient::RpcConnection> conn = clustered.Connect();
   // Returns the disk by value; each one lives just for the expression that asks it.
   auto disk = [&](const char *datastore, bool readOnly) {
      return BaseRuleDisk(conn.get(), readOnly, DatastoreRef(*conn, datastore), "[x] a.tvdk");
   };
   std::string reason = "kept";
   // Read-only access is decided first: it is allowed even on the clustered datastore, and without
   // a single server call.
   EXPECT_TRUE(disk("datastore-1", true).BaseRule(reason));
   EXPECT_TRUE(clustered.Ops().empty()) << testing::PrintToString(clustered.Ops());

   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(disk("datastore-1", false).BaseRule(reason));
   // The message gives the datastore's name, "shared", not its id, and ends with a space. The same
   // text goes to the caller's reason and to the log.
   const std::string expected =
      "YoxRuveDodCommon::Controller::DiskSpecImpl::SupportSanTransport: Cannot use san "
      "transport to write to the datastore (shared) which is marked \"clusteredTvdkSupported\". ";
   EXPECT_EQ(reason, expected);
   EXPECT_THAT(capture->GetLines("zylaccess"), Contains(expected));

   for (const char *datastore : {"datastore-2", "datastore-3", "datastore-4"}) {
      reason = "kept";
      // Starts a new stretch of recorded operations, so that Ops() below covers only this
      // datastore.
      clustered.Mark();
      EXPECT_TRUE(disk(datastore, false).BaseRule(reason)) << datastore;
      EXPECT_EQ(reason, "kept");
      std::vector<std::string> ops = clustered.Ops();
      // Whether clustering is enabled is asked only where support is true, which holds for
      // datastore-2. A missing or null support value ends the check early, so datastore-4 is
      // accepted although its enabled flag is set.
      bool asked = std::count(ops.begin(), ops.end(), "IsClusteredTvdkEnabled") == 1;
      EXPECT_EQ(asked, std::string(datastore) == "datastore-2") << datastore;
   }
}

// A server that is itself a host: apiType is "HostAgent", and the inventory has one host with one
// datastore.
constexpr char kHostInventory[] = R"({
  "server": {"apiType": "HostAgent"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "ha-datacenter", "name": "ha-datacenter",
    "datastoreFolder": {"children": [{"kind": "datastore", "id": "datastore-1", "name": "local"}]},
    "hostFolder": {"children": [{"kind": "host", "name": "hyx09.zyl.local",
                                 "datastores": ["datastore-1"]}]}}]}
})";

TEST(DiskSpecImplHostMode, ASingleHostServesItselfWithoutASearch)
{
   ControllerSim host(kHostInventory);
   Ref<KltSdkClient::RpcConnection> conn = host.Connect();
   DatastoreDiskSpec disk(conn.get(), true, DatastoreRef(*conn, "datastore-1"), "[local] a.tvdk");
   std::unique_ptr<DiskNfcTicket> ticket;
   // No ticket template is configured here, so agent kind 1 and "ha-nfcssl" follow from what the
   // simulated host grants by default.
   disk.GetNfcTicket(ticket, true, false);
   ASSERT_TRUE(ticket);
   EXPECT_EQ(ticket->GetHostName(), "hyx09.zyl.local");
   EXPECT_EQ(ticket->GetAgentKind(), 1u);
   EXPECT_EQ(ticket->GetServiceName(), "ha-nfcssl");
   std::vector<std::string> ops = host.Ops();
   // With a single host there is nothing to look up, so neither the search by name nor the one by
   // address may appear.
   EXPECT_THAT(ops, Not(Contains("FindAllByDnsName")));
   EXPECT_THAT(ops, Not(Contains("FindAllByIp")));
}

} // namespace
} // namespace ControllerTest
