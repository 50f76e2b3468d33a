/*
 * The host object of a ticket's host name: by DNS name, then by IP address, within the
 * datacenter given.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/hostLookup.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "support/controllerSim.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;

// The host in the first datacenter has an IPv4 and an IPv6 address, so both forms can be looked
// up. The other host exists only in the second datacenter and must stay invisible to a search in
// the first.
constexpr char kTwoDatacenters[] = R"({
  "server": {"apiType": "Morhallen"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [
    {"kind": "datacenter", "id": "datacenter-1", "name": "DC1",
     "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01.zyl.local",
                                  "ipAddress": ["192.0.2.1", "2001:db8::1"]}]}},
    {"kind": "datacenter", "id": "datacenter-2", "name": "DC2",
     "hostFolder": {"children": [{"kind": "host", "id": "host-2", "name": "hyx02.zyl.local"}]}}]}
})";

// Uses a server of its own instead of a shared fixture, since it needs two datacenters.
TEST(FindHostByName, ByNameThenByAddressInTheDatacenter)
{
   ControllerSim server(kTwoDatacenters);
   Ref<KltSdkClient::RpcConnection> conn = server.Connect();
   // The last field tells how far the search went: 0 when the DNS name already matched, 1 when the
   // address search followed. The first row also shows that letter case is ignored, and the last
   // that a host of another datacenter is not found.
   struct Case {
      const char *name;
      const char *found; /* null: not found */
      size_t ipSearches;
   } cases[] = {
      {"HYX01.zyl.local", "host-1", 0},
      {"192.0.2.1", "host-1", 1},
      {"2001:db8::1", "host-1", 1},
      {"hyx02.zyl.local", nullptr, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Set for every row, so that the counts below cover a single lookup.
      server.Mark();
      Ref<Zyl::Datacenter> datacenter =
         KltSdkClient::Util::MakeStub<Zyl::Datacenter>(*conn, "datacenter-1");
      Ref<Zyl::HostSystem> host;
      if (c.found != nullptr) {
         YoxRuveDodCommon::FindHostByName(*conn, datacenter, c.name, host);
         ASSERT_TRUE(host);
         EXPECT_EQ(host->GetMoRef()->GetId(), c.found);
      } else {
         EXPECT_THROW(YoxRuveDodCommon::FindHostByName(*conn, datacenter, c.name, host),
                      KltSdkClient::KltSdkException);
         // A failed lookup throws and leaves the output reference empty.
         EXPECT_FALSE(host);
      }
      std::vector<std::string> ops = server.Ops();
      // The name search comes first and runs exactly once, even when the text is plainly an
      // address.
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "FindAllByDnsName"), 1);
      // std::count returns a signed number; the cast avoids comparing it with an unsigned one.
      EXPECT_EQ(static_cast<size_t>(std::count(ops.begin(), ops.end(), "FindAllByIp")),
                c.ipSearches);
   }
}

} // namespace
} // namespace ControllerTest
