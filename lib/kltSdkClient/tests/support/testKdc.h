/*
 * A throw-away Kerberos realm for the integrated-login tests: an MIT KDC (krb5kdc) on a free
 * 127.0.0.1 port, its database, keytabs and the credentials cache all in one scratch
 * directory, removed with the object. No network beyond loopback, no system file is read or
 * written: the realm is named by the environment (KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME,
 * KRB5_KTNAME, KRB5RCACHEDIR), which the object sets for its lifetime and then puts back.
 * Child processes started meanwhile (the simulator's acceptor) inherit it.
 *
 * The clock skew allowed is one second instead of five minutes, so a ticket that lived for a
 * second is refused a few seconds later by the client's library and by the acceptor alike.
 *
 *    if (std::string missing = TestKdc::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
 *    TestKdc kdc;
 *    kdc.AddPrincipal("backup");
 *    std::string keytab = kdc.Keytab({"HTTP/127.0.0.1"});
 *    kdc.Kinit("backup");   // the credentials cache now holds backup@GZA.TEST
 *
 * Failures raise std::runtime_error with the output of the tool that failed.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/server_process.h"

namespace KltSdkClientTest {

class TestKdc {
public:
   static constexpr char kRealm[] = "GZA.TEST";

   /* Empty when the Kerberos programs are installed; else which package is missing. */
   static std::string MissingTools();

   TestKdc();
   ~TestKdc();
   TestKdc(const TestKdc &) = delete;
   TestKdc &operator=(const TestKdc &) = delete;

   /* A principal with a random key (a name without realm is in kRealm). */
   void AddPrincipal(const std::string &name);
   /* A new keytab file with the keys of these principals; its path. */
   std::string Keytab(const std::vector<std::string> &principals);
   /* Initial credentials of the principal from its own keytab into the credentials cache,
    * for the lifetime kinit understands ("1s", "10h"). */
   void Kinit(const std::string &principal, const std::string &lifetime = "");

   std::string File(const std::string &name) const { return mDir.File(name); }

private:
   bool StartKdc();
   std::string Run(const std::vector<std::string> &argv) const;

   GzaTest::ScratchDir mDir{"gza-kdc"};
   std::vector<std::pair<std::string, std::optional<std::string>>> mSavedEnvironment;
   std::unique_ptr<GzaTest::DaemonProcess> mKdc;
   int mKeytabs = 0;
};

} // namespace KltSdkClientTest
