/*
 * The connection-string parser: what each form yields, each malformed form's message, the
 * length bounds, and the cut that keeps secrets out of logs.
 */
#include <gtest/gtest.h>

#include <string>

#include "nbdclient/nbdClientInt.h"
#include "tools/testsupport/log_recorder.h"

namespace {

// Drives NbdParseConnectionString and NbdCutConnectionString with tables of literal strings; no
// socket is opened. Accepted forms are compared part by part, refused ones by return code and
// logged line, and the length limits by a pair of strings one character apart. Text lets absent
// parts be compared like present ones: a null pointer becomes "(null)", which differs from an
// empty string, and no std::string is built from null.
std::string
Text(const char *s)
{
   return s == nullptr ? "(null)" : s;
}

TEST(NbdConnectionString, FormsYieldTheirParts)
{
   struct Case {
      const char *input;
      int32_t transport;
      uint32_t compression;
      // These three must be non-null in each row, since they are compared without Text; an absent
      // nfcip is expected as "", not null.
      const char *path, *host, *nfcAddress;
      int port;
      // Null here means the string carries no such part: a ticket after '!' gives a secret without
      // a user, while "?u/p" gives both.
      const char *user, *secret;
   };
   // The rows also fix where the parser splits. "a@b@host:1" splits at the last '@', so the path
   // is "a@b"; "root/pw/x" splits at the first '/', so the secret is "pw/x". The port's base
   // follows its prefix: 0x10 is 16 and 010 is 8. Scheme words match in either case.
   const Case cases[] = {
      {"ZLIB-qela-nfcssl://path@{nfcip:[fe80::1],hostname:h}:902!T", 3, 1, "path", "h",
       "fe80::1", 902, nullptr, "T"},
      {"disk@host:0x10", 0, 0, "disk", "host", "", 16, nullptr, nullptr},
      {"disk@host:010", 0, 0, "disk", "host", "", 8, nullptr, nullptr},
      {"a@b@host:1", 0, 0, "a@b", "host", "", 1, nullptr, nullptr},
      {"fastlz-HA-NFC://vm/d@[::1]:902?root/pw/x", 2, 2, "vm/d", "::1", "", 902, "root", "pw/x"},
      {"SkipZ-ha-nfcssl://d@{nfcip:10.0.0.1,hostname:[fe80::2]}:7!s", 4, 3, "d", "fe80::2",
       "10.0.0.1", 7, nullptr, "s"},
      {"QELA-NFC://d@h:902?u/p", 1, 0, "d", "h", "", 902, "u", "p"},
   };
   for (const Case &c : cases) {
      NbdConnectionSpec spec;
      // ASSERT, not EXPECT: after a failed parse the fields below must not be read.
      ASSERT_EQ(NbdParseConnectionString(c.input, &spec), NBD_ERR_SUCCESS) << c.input;
      EXPECT_EQ(spec.transport, c.transport) << c.input;
      EXPECT_EQ(spec.compression, c.compression) << c.input;
      EXPECT_EQ(Text(spec.path), c.path) << c.input;
      EXPECT_EQ(Text(spec.host), c.host) << c.input;
      EXPECT_EQ(Text(spec.nfcAddress), c.nfcAddress) << c.input;
      EXPECT_EQ(spec.port, c.port) << c.input;
      EXPECT_EQ(Text(spec.user), Text(c.user)) << c.input;
      EXPECT_EQ(Text(spec.secret), Text(c.secret)) << c.input;
   }
}

TEST(NbdConnectionString, MalformedFormsAreRefusedWithTheirMessage)
{
   struct Case {
      const char *input;
      NBDErrorCode code;
      const char *message; /* after "NbdParseConnectionString: " */
   };
   const Case cases[] = {
      {"authd://d@h:1", NBD_ERR_NOT_IMPLEMENTED, nullptr},
      {"ZLIB-AUTHD://d@h:1", NBD_ERR_NOT_IMPLEMENTED, nullptr},
      {"qela-nfc://disk@host:0x10", NBD_ERR_MALFORMED_NAME,
       "connection string must provide either a username or ticketed session Id\n"},
      {"disk", NBD_ERR_MALFORMED_NAME, "Failed to get hostname\n"},
      {"disk@", NBD_ERR_MALFORMED_NAME, "Failed to get hostname\n"},
      {"d@{nfcip:a,hostname:b:1", NBD_ERR_MALFORMED_NAME, "Malformed host ip spec without '}'\n"},
      {"d@{nfcip:a;hostname:b}:1", NBD_ERR_MALFORMED_NAME,
       "Malformed host ip spec without ','\n"},
      {"d@{ip:a,hostname:b}:1", NBD_ERR_MALFORMED_NAME, "Malformed host ip spec without nfcip\n"},
      {"d@{nfcip:[fe80::1,hostname:b}:1", NBD_ERR_MALFORMED_NAME, "Malformed ipv6 nfc ip\n"},
      {"d@{nfcip:a,host:b}:1", NBD_ERR_MALFORMED_NAME,
       "Malformed host ip spec without hostname\n"},
      {"d@{nfcip:a,hostname:[b}:1", NBD_ERR_MALFORMED_NAME,
       "Malformed ipv6 hostname in host ip spec\n"},
      {"d@{nfcip:a,hostname:b}1", NBD_ERR_MALFORMED_NAME,
       "Failed to get port in host ip spec\n"},
      {"d@[::1:1", NBD_ERR_MALFORMED_NAME, "Malformed hostname\n"},
      {"d@[::1]1", NBD_ERR_MALFORMED_NAME, "Failed to get port\n"},
      {"d@host", NBD_ERR_MALFORMED_NAME, "Failed to get port\n"},
      {"d@host:1?user", NBD_ERR_MALFORMED_NAME, "Failed to get password\n"},
   };
   for (const Case &c : cases) {
      GzaTest::StartLogRecording();
      NbdConnectionSpec spec;
      EXPECT_EQ(NbdParseConnectionString(c.input, &spec), c.code) << c.input;
      GzaTest::StopLogRecording();
      if (c.message != nullptr) {
         // The whole list is compared, so a second logged line fails the case too.
         EXPECT_EQ(GzaTest::LoggedLines(),
                   std::vector<std::string>{std::string("NbdParseConnectionString: ") +
                                            c.message})
            << c.input;
      }
   }
}

TEST(NbdConnectionString, OverLongPartsAreRefusedBeforeTheyAreCopied)
{
   struct Case {
      std::string fits, tooLong;
   };
   auto path = [](size_t n) { return std::string(n, 'p') + "@h:1"; };
   auto address = [](size_t n) {
      return "ha-nfc://d@{nfcip:" + std::string(n, 'a') + ",hostname:h}:1!t";
   };
   auto host = [](size_t n) { return "d@" + std::string(n, 'h') + ":1"; };
   // The fixed part "d@h:1?u/" is 8 characters, so n is the length of the whole string and must be
   // at least 8.
   auto whole = [](size_t n) { return "d@h:1?u/" + std::string(n - 8, 'x'); };
   // Apart from the first row, the strings stay far below 1023 characters, so the part's own limit
   // refuses them: host(512) is 516 long in all.
   const Case cases[] = {
      {whole(1023), whole(1024)},
      {address(63), address(64)},
      {path(254), path(255)},
      {host(511), host(512)},
      {"d@[" + std::string(511, 'h') + "]:1", "d@[" + std::string(512, 'h') + "]:1"},
   };
   for (const Case &c : cases) {
      NbdConnectionSpec spec;
      EXPECT_EQ(NbdParseConnectionString(c.fits.c_str(), &spec), NBD_ERR_SUCCESS)
         << c.fits.size();
      EXPECT_EQ(NbdParseConnectionString(c.tooLong.c_str(), &spec), NBD_ERR_MALFORMED_NAME)
         << c.tooLong.size();
   }
}

TEST(NbdConnectionString, TheShownFormHoldsNoPasswordOrTicket)
{
   // The cut looks for '?' or '!' after the '@': in "a?b@h:1!T" the '?' belongs to the path and
   // stays. Without an '@' the text is kept whole.
   const std::pair<const char *, const char *> cases[] = {
      {"disk@127.0.0.1:902?u/secret", "disk@127.0.0.1:902"},
      {"ha-nfc://d@h:902!TICKET", "ha-nfc://d@h:902"},
      {"a?b@h:1!T", "a?b@h:1"},
      {"q@{nfcip:a,hostname:b}:1!T", "q@{nfcip:a,hostname:b}:1"},
      {"no-at-sign?x", "no-at-sign?x"},
   };
   for (const auto &[input, shown] : cases) {
      char out[64];
      NbdCutConnectionString(input, out, sizeof out);
      EXPECT_STREQ(out, shown) << input;
   }
   // Five bytes hold four characters and the terminating NUL, so a short buffer truncates the
   // text.
   char small[5];
   NbdCutConnectionString("disk@h:1", small, sizeof small);
   EXPECT_STREQ(small, "disk");
}

} // namespace
