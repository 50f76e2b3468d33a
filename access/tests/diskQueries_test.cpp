/*
 * The host and port of an NFC ticket's host text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "access/diskQueries.h"

namespace {

// The port is both default and result: it goes in as 902 and changes only when the text names one.
// Several colons without brackets mean a bare IPv6 address, so fe80::1 comes back bracketed with
// 902.
TEST(ParseHostAndPort, HostAndPortOfEachForm)
{
   struct Case {
      const char *text;
      const char *host;
      uint32_t port;
   } const cases[] = {
      {"host1", "host1", 902},
      {"host1:9000", "host1:9000", 9000},
      {"fe80::1", "[fe80::1]", 902},
      {"[fe80::1]:9000", "[fe80::1]:9000", 9000},
      {"host1:", "host1:", 902},
      {"host1:0", "host1:0", 0},
      {"host1: +65535", "host1: +65535", 65535},
      {"[fe80::1]", "[fe80::1]", 902},
      {"", "", 902},
   };
   for (const Case &c : cases) {
      uint32_t port = 902;
      EXPECT_EQ(GrixZylAccess::ParseHostAndPort(c.text, port), c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
   }
}

TEST(ParseHostAndPort, PortThatIsNoNumberOrOutOfRangeRaisesAndLeavesThePort)
{
   // Without digits after the colon there is no number at all, hence invalid_argument.
   for (const char *text : {"host1:abc", "[fe80::1]:x"}) {
      uint32_t port = 902;
      EXPECT_THROW(GrixZylAccess::ParseHostAndPort(text, port), std::invalid_argument) << text;
      EXPECT_EQ(port, 902u);
   }
   // These parse as numbers but lie outside 0 to 65535, and the port must be assigned only after
   // that check.
   for (const char *text : {"host1:-1", "host1:70000", "host1:65536", "host1:99999999999"}) {
      uint32_t port = 902;
      EXPECT_THROW(GrixZylAccess::ParseHostAndPort(text, port), std::out_of_range) << text;
      EXPECT_EQ(port, 902u);
   }
}

} // namespace
