/*
 * The backup-NFC address of a host, over net configurations the simulator answers for the
 * demo inventory's host-21 (hyx01.zyl.local): which NIC and which address wins, what is
 * logged on the way, and the refusals that leave the address empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/backupNfcAddress.h"
#include "controllers/datastoreDiskSpec.h"
#include "controllers/diskNfcTicket.h"
#include "kltSdkClient/stubs.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"

namespace ControllerTest {
namespace {

using ::testing::Contains;
using ::testing::IsSubsetOf;

// The same name stands in the expected log lines, so the two must change together.
constexpr char kHost[] = "hyx01.zyl.local";

// Runs each test with the connection's logger at trivia level, so that the low-level lines the
// tests compare are not filtered out. AddressWith does one query against a given net configuration
// and hands back both the address and the log lines.
class BackupNfcAddressTest : public ControllerTest {
protected:
   void SetUp() override
   {
      // The base set-up comes first because the next line needs its connection.
      ControllerTest::SetUp();
      mLevel = std::make_unique<LogLevelScope>(conn->GetLogger(), Pendrix::Service::kLogTrivia);
   }
   void TearDown() override
   {
      // The level scope was made from the connection's logger, so it ends before the base fixture
      // is torn down, the reverse of SetUp.
      mLevel.reset();
      ControllerTest::TearDown();
   }

   /* The address for host-21 when its backup-NFC net configuration is that JSON (or null). */
   std::string AddressWith(const std::string &netConfigJson, std::vector<std::string> &lines)
   {
      // Starting from a reset simulator keeps one case of a loop from inheriting the configuration
      // of the case before.
      sim->Sim().Reset();
      sim->Sim().Configure(R"({"netConfigs": {"host-21": {"telvarBackupNFC": )" +
                           netConfigJson + "}}}");
      Pendrix::Ref<Zyl::HostSystem> host =
         KltSdkClient::Util::MakeStub<Zyl::HostSystem>(*conn, "host-21");
      // The capture begins after the simulator is set up, just before the query whose lines are
      // wanted.
      Pendrix::Service::ScopedLogCapture capture;
      // A non-empty start value makes an expected "" meaningful: it shows that the query cleared
      // the out value and did not merely leave it untouched.
      std::string address = "stale";
      YoxRuveDodCommon::GetBackupNfcAddress(*conn, nullptr, kHost, host, address);
      lines = capture->GetLines("zylaccess");
      return address;
   }

   std::unique_ptr<LogLevelScope> mLevel;
};

// The key is quoted here, but ip is pasted in as raw JSON and must be a complete value.
// Nic("vmk1", {"dhcp": true}) gives {"key": "vmk1", "ip": {"dhcp": true}}.
std::string Nic(const std::string &key, const std::string &ip)
{
   return R"({"key": ")" + key + R"(", "ip": )" + ip + "}";
}

// Selected keys and candidate NICs are independent lists, so a test can select a key that no NIC
// has, or order the two differently. Keys are quoted here while the NICs are already JSON: keys
// vmk1 and vmk2 with no NICs give {"selectedVnic": ["vmk1", "vmk2"], "candidateVnic": []}.
std::string NetConfig(const std::vector<std::string> &selected,
                      const std::vector<std::string> &nics)
{
   std::string json = R"({"selectedVnic": [)";
   for (size_t i = 0; i < selected.size(); i++) {
      json += (i ? ", \"" : "\"") + selected[i] + "\"";
   }
   json += R"(], "candidateVnic": [)";
   for (size_t i = 0; i < nics.size(); i++) {
      json += (i ? ", " : "") + nics[i];
   }
   return json + "]}";
}

// flags is a raw JSON fragment without a trailing comma; the comma is added only when the fragment
// is not empty. Empty flags leave the settings out altogether, which is a different input from
// setting them to false.
std::string V6(const std::string &flags, const std::string &addresses)
{
   return R"({"ipV6": {)" + flags + (flags.empty() ? "" : ", ") + R"("addresses": [)" +
          addresses + "]}}";
}

// A null state leaves the key out of the JSON; the log then shows such an address with the state
// <unset>.
std::string Address(const std::string &ip, const std::string &origin, const char *state)
{
   std::string json = R"({"ipAddress": ")" + ip + R"(", "origin": ")" + origin + "\"";
   if (state != nullptr) {
      json += R"(, "state": ")" + std::string(state) + "\"";
   }
   return json + "}";
}

// Each case pairs a net configuration with the winning address and with log lines that must
// appear. The selected keys decide the order of the search: with vmk2 selected before vmk1, the
// IPv6 address of vmk2 wins although vmk1 comes first among the candidates and has an IPv4
// address. A NIC that yields nothing, or a key that resolves to no NIC, does not end the search.
TEST_F(BackupNfcAddressTest, FirstUsableAddressOfTheSelectedNics)
{
   // This address is usable on its own, as the selected-order case shows, so where an IPv4 address
   // beats it the reason is the order and not a defect of the address.
   const std::string v6Manual = V6("", Address("2001:db8::9", "manual", "preferred"));
   struct Case {
      const char *name;
      std::string netConfig;
      std::string address;
      std::vector<std::string> lines; /* in this order among the lines logged */
   } cases[] = {
      {"IPv4 beats a later NIC's IPv6",
       NetConfig({"vmk1", "vmk2"},
                 {Nic("vmk1", R"({"ipAddress": "192.0.2.5"})"), Nic("vmk2", v6Manual)}),
       "192.0.2.5",
       {"Getting dedicated NFC ip for host hyx01.zyl.local",
        "Found IPv4 address for NFC: 192.0.2.5",
        "Dedicated NFC ip is 192.0.2.5 for host hyx01.zyl.local"}},
      {"an empty IPv4 counts as none",
       NetConfig({"vmk1"}, {Nic("vmk1", R"({"ipAddress": "", "ipV6": {"dhcpV6Enabled": false,)"
                                         R"( "addresses": [{"ipAddress": "2001:db8::9",)"
                                         R"( "origin": "manual", "state": "preferred"}]}})")}),
       "2001:db8::9",
       {"Found IPv6 for NFC: 2001:db8::9, type: manual"}},
      {"selected order, not candidate order",
       NetConfig({"vmk2", "vmk1"},
                 {Nic("vmk1", R"({"ipAddress": "192.0.2.5"})"), Nic("vmk2", v6Manual)}),
       "2001:db8::9", {}},
      {"no IP configuration, no IPv6 configuration",
       NetConfig({"vmk1", "vmk2"}, {R"({"key": "vmk1"})", Nic("vmk2", R"({"dhcp": true})")}),
       "",
       {"No proper IP address found for the vNIC vmk2 with tag telvarBackupNFC",
        "There is no dedicated NFC ip for host hyx01.zyl.local"}},
      {"a key without a NIC",
       NetConfig({"vmk7", "vmk1"}, {Nic("vmk1", R"({"ipAddress": "192.0.2.5"})")}),
       "192.0.2.5", {"Fail to resolve link for vNic."}},
      {"nothing selected", NetConfig({}, {Nic("vmk1", R"({"ipAddress": "192.0.2.5"})")}), "",
       {"There is no dedicated NFC ip for host hyx01.zyl.local"}},
      {"no net configuration", "null", "",
       {"No net config during query net config",
        "There is no dedicated NFC ip for host hyx01.zyl.local"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> lines;
      EXPECT_EQ(AddressWith(c.netConfig, lines), c.address);
      std::vector<std::string> seen;
      // Keeps the logged lines that the case names and drops the rest. Unrelated lines therefore
      // do no harm, but a wrong order, a missing line or a line logged twice makes the comparison
      // fail. A case with an empty list checks the address only.
      for (const std::string &line : lines) {
         if (std::find(c.lines.begin(), c.lines.end(), line) != c.lines.end()) {
            seen.push_back(line);
         }
      }
      EXPECT_EQ(seen, c.lines) << testing::PrintToString(lines);
   }
   // The NIC type asked for must be the same telvarBackupNFC under which AddressWith files the
   // configuration.
   EXPECT_EQ(sim->Arguments("QueryNetConfig").back(), "nicType=telvarBackupNFC");
}

// The flags decide which origins are looked at before the manual ones, which come last in every
// case. With both flags set, the dhcp address is reported once before the link-layer one and once
// again after it. With DHCP alone the link-layer address is not reported, and with both flags
// false or absent only manual addresses are.
TEST_F(BackupNfcAddressTest, Ipv6OriginsAreTriedByHowTheNicWasConfigured)
{
   // Three addresses fail for different reasons: deprecated, tentative and no state at all. Only
   // the fourth is preferred, so the result is the same for each set of flags and the list of
   // tried addresses is what tells the cases apart.
   const std::string unusable = Address("2001:db8::1", "dhcp", "deprecated") + ", " +
                                Address("fe80::2", "linklayer", "tentative") + ", " +
                                Address("2001:db8::3", "manual", nullptr) + ", " +
                                Address("2001:db8::4", "manual", "preferred");
   struct Case {
      const char *flags;
      std::vector<std::string> tried;
   } cases[] = {
      {R"("dhcpV6Enabled": true, "autoConfigurationEnabled": true)",
       {"Found unusable IPv6: 2001:db8::1, type: dhcp, state: deprecated",
        "Found unusable IPv6: fe80::2, type: linklayer, state: tentative",
        "Found unusable IPv6: 2001:db8::1, type: dhcp, state: deprecated",
        "Found unusable IPv6: 2001:db8::3, type: manual, state: <unset>",
        "Found IPv6 for NFC: 2001:db8::4, type: manual"}},
      {R"("dhcpV6Enabled": true)",
       {"Found unusable IPv6: 2001:db8::1, type: dhcp, state: deprecated",
        "Found unusable IPv6: 2001:db8::3, type: manual, state: <unset>",
        "Found IPv6 for NFC: 2001:db8::4, type: manual"}},
      {R"("dhcpV6Enabled": false, "autoConfigurationEnabled": false)",
       {"Found unusable IPv6: 2001:db8::3, type: manual, state: <unset>",
        "Found IPv6 for NFC: 2001:db8::4, type: manual"}},
      {"",
       {"Found unusable IPv6: 2001:db8::3, type: manual, state: <unset>",
        "Found IPv6 for NFC: 2001:db8::4, type: manual"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      std::vector<std::string> lines;
      EXPECT_EQ(AddressWith(NetConfig({"vmk1"}, {Nic("vmk1", V6(c.flags, unusable))}), lines),
                "2001:db8::4");
      std::vector<std::string> tried;
      for (const std::string &line : lines) {
         // The prefix matches both the "Found unusable IPv6" lines and the final "Found IPv6 for
         // NFC" line. The comparison is exact, so an extra attempt or one in another order fails.
         if (line.rfind("Found ", 0) == 0) {
            tried.push_back(line);
         }
      }
      EXPECT_EQ(tried, c.tried);
   }
}

// The address is in the preferred state, but its origin "other" matches none of the origins tried,
// even with DHCP enabled. A good state alone is not enough.
TEST_F(BackupNfcAddressTest, NoUsableIpv6IsLoggedForTheNic)
{
   std::vector<std::string> lines;
   EXPECT_EQ(AddressWith(NetConfig({"vmk1"}, {Nic("vmk1", V6(R"("dhcpV6Enabled": true)",
                                                          Address("::5", "other", "preferred")))}),
                         lines),
             "");
   // Both lines must be present; their order and other lines are not checked.
   EXPECT_THAT((std::vector<std::string>{
                  "No ipV6 address found for ipV6 config.",
                  "No proper IP address found for the vNIC vmk1 with tag telvarBackupNFC"}),
               IsSubsetOf(lines));
}

/* Refusals of the query end in no address, and the ticket is still made. */
TEST_F(BackupNfcAddressTest, RefusedQueryGivesNoAddressAndStillATicket)
{
   // The first two faults have fixed messages; the third one's line also carries the text of the
   // fault, which here is the simulator's.
   struct Case {
      const char *fault;
      std::string line;
   } cases[] = {
      {"NoPermission", "No permission on legacy Hyxi during query net config"},
      {"InvalidArgument", "Invalid argument on legacy Hyxi during query net config"},
      {"SystemError", "Ignore unexpected pendrix error (Scripted SystemError fault.) during "
                      "query net config"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fault);
      sim->Sim().Reset();
      // The rule answers QueryNetConfig alone with the fault, so the other calls needed for the
      // ticket still succeed.
      sim->Sim().Configure(std::string(R"({"rules": [{"operation": "QueryNetConfig", "fault": )"
                                       R"({"type": ")") +
                           c.fault + "\"}}]}");
      YoxRuveDodCommon::Controller::DatastoreDiskSpec disk(
         conn.get(), true,
         Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), "datastore-11",
                          conn->GetStubAdapter()->GetVersionText()),
         "[ds1] a.tvdk");
      Pendrix::Service::ScopedLogCapture capture;
      std::unique_ptr<YoxRuveDodCommon::DiskNfcTicket> ticket;
      disk.GetNfcTicket(ticket, true, false);
      // An assertion that ends the test, since the next line dereferences the ticket.
      ASSERT_TRUE(ticket);
      EXPECT_EQ(ticket->GetBackupNfcAddress(), "");
      EXPECT_THAT(capture->GetLines("zylaccess"), Contains(c.line));
   }
}

TEST_F(BackupNfcAddressTest, TicketCarriesTheAddress)
{
   sim->Sim().Configure(R"({"netConfigs": {"host-21": {"telvarBackupNFC": )" +
                        NetConfig({"vmk1"}, {Nic("vmk1", R"({"ipAddress": "192.0.2.5"})")}) +
                        "}}}");
   YoxRuveDodCommon::Controller::DatastoreDiskSpec disk(
      conn.get(), true,
      Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), "datastore-11",
                       conn->GetStubAdapter()->GetVersionText()),
      "[ds1] a.tvdk");
   std::unique_ptr<YoxRuveDodCommon::DiskNfcTicket> ticket;
   disk.GetNfcTicket(ticket, true, false);
   ASSERT_TRUE(ticket);
   EXPECT_EQ(ticket->GetBackupNfcAddress(), "192.0.2.5");
   EXPECT_EQ(ticket->GetHostName(), kHost);
}

} // namespace
} // namespace ControllerTest
