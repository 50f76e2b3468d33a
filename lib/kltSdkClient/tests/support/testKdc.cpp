/*
 * The test realm: see testKdc.h.
 */
#include "testKdc.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tools/testsupport/loopback.h"

namespace KltSdkClientTest {

namespace {

// Builds a private Kerberos realm by running the MIT command-line tools. The constructor points
// the environment at files in the scratch directory, and StartKdc then writes the configuration,
// creates the database and launches the KDC, on a new port for each try. After that AddPrincipal,
// Keytab and Kinit run the admin tools on the same files through Run, which turns a failing exit
// code into an exception. A principal has to be added before a keytab or a ticket can be made for
// it.
constexpr char kMasterPassword[] = "gza-test-master";

/* The program in PATH or in the administrator's directories, which PATH often leaves out. */
std::string FindTool(const std::string &name)
{
   // The caller's PATH comes first and so wins over the fixed directories. With PATH unset the
   // list begins with ":", and the loop skips that empty entry.
   std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
   dirs += ":/usr/sbin:/sbin:/usr/bin";
   size_t start = 0;
   while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) {
         end = dirs.size();
      }
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      // An empty entry (end equal to start) is passed over; it would otherwise look for the
      // program in the root directory.
      if (end > start && access(candidate.c_str(), X_OK) == 0) {
         return candidate;
      }
      start = end + 1;
   }
   // An empty result means not found, which is what MissingTools tests for.
   return "";
}

/* The principal's name with the test realm when it names none. */
std::string QualifiedPrincipal(const std::string &name)
{
   return name.find('@') == std::string::npos ? name + "@" + TestKdc::kRealm : name;
}

} // namespace

// Reports the first program missing. It uses the same lookup as the later calls, so a tool that
// passes here is found there as well.
std::string TestKdc::MissingTools()
{
   const std::pair<const char *, const char *> tools[] = {
      {"krb5kdc", "krb5-kdc"},
      {"kdb5_util", "krb5-kdc"},
      {"kadmin.local", "krb5-admin-server"},
      {"kinit", "krb5-user"},
   };
   for (const auto &[tool, package] : tools) {
      if (FindTool(tool).empty()) {
         return std::string("Kerberos tools not installed: no ") + tool + " (Debian package " +
                package + "; scripts/setup installs it)";
      }
   }
   return "";
}

TestKdc::TestKdc()
{
   const std::pair<const char *, std::string> environment[] = {
      {"KRB5_CONFIG", mDir.File("krb5.conf")},
      {"KRB5_KDC_PROFILE", mDir.File("kdc.conf")},
      {"KRB5CCNAME", "FILE:" + mDir.File("ccache")},
      {"KRB5_KTNAME", "FILE:" + mDir.File("default.keytab")},
      {"KRB5RCACHEDIR", mDir.Path()},
   };
   for (const auto &[name, value] : environment) {
      const char *old = getenv(name);
      // The old value is copied before setenv, which may invalidate the pointer from getenv. An
      // unset variable is kept as nullopt, apart from one set to an empty string, so that the
      // destructor can unset it again.
      mSavedEnvironment.emplace_back(name, old != nullptr ? std::optional<std::string>(old)
                                                          : std::nullopt);
      setenv(name, value.c_str(), 1);
   }
   /*
    * Another program may take the port between the probe and the KDC's bind: such a KDC
    * exits at once, and the next try takes another port.
    */
   for (int attempt = 0; attempt < 5; attempt++) {
      // Only a KDC that does not become ready leads to another try; a failing kdb5_util throws out
      // of StartKdc and ends the constructor at once.
      if (StartKdc()) {
         return;
      }
   }
   throw std::runtime_error("krb5kdc did not start:\n" +
                            GzaTest::ReadFileText(mDir.File("kdc.log")) +
                            GzaTest::ReadFileText(mDir.File("kdc.out")));
}

TestKdc::~TestKdc()
{
   // The KDC is stopped while its files still exist: the scratch directory is a member and is
   // removed only after this body has run.
   if (mKdc) {
      mKdc->Stop();
   }
   for (const auto &[name, value] : mSavedEnvironment) {
      if (value) {
         setenv(name.c_str(), value->c_str(), 1);
      } else {
         unsetenv(name.c_str());
      }
   }
}

// Makes one attempt and returns false if the KDC does not report ready. Both configuration files
// are rewritten each time, since both contain the port.
bool TestKdc::StartKdc()
{
   const std::string port = std::to_string(GzaTest::FreeLoopbackPort());
   const std::string realm = kRealm;
   /* TCP only: one loopback port to probe, and no datagram retries to wait for. */
   GzaTest::WriteFileText(mDir.File("krb5.conf"),
                          "[libdefaults]\n"
                          " default_realm = " + realm + "\n"
                          " dns_lookup_kdc = false\n"
                          " dns_lookup_realm = false\n"
                          " dns_canonicalize_hostname = false\n"
                          " rdns = false\n"
                          " udp_preference_limit = 1\n"
                          " clockskew = 1\n"
                          "[realms]\n"
                          " " + realm + " = {\n"
                          "  kdc = 127.0.0.1:" + port + "\n"
                          " }\n");
   // The port must be the one in krb5.conf, or clients would not find this KDC. The log file named
   // here is the one watched below for the ready message.
   GzaTest::WriteFileText(mDir.File("kdc.conf"),
                          "[kdcdefaults]\n"
                          " kdc_listen = 127.0.0.1:" + port + "\n"
                          " kdc_tcp_listen = 127.0.0.1:" + port + "\n"
                          "[realms]\n"
                          " " + realm + " = {\n"
                          "  database_name = " + mDir.File("principal") + "\n"
                          "  key_stash_file = " + mDir.File("stash") + "\n"
                          "  acl_file = " + mDir.File("kadm5.acl") + "\n"
                          " }\n"
                          "[logging]\n"
                          " kdc = FILE:" + mDir.File("kdc.log") + "\n");
   // The database does not depend on the port, so a retry keeps it; creating it a second time
   // would fail. The -s option writes the stash file, which also lets the KDC open the database
   // without asking for the master password.
   if (access(mDir.File("stash").c_str(), F_OK) != 0) {
      Run({FindTool("kdb5_util"), "create", "-s", "-r", realm, "-P", kMasterPassword});
   }
   // The ready message of an earlier attempt must not be taken for that of the new process.
   unlink(mDir.File("kdc.log").c_str());
   // With -n the KDC stays in the foreground, so the process held here is the KDC itself and
   // stopping it works.
   mKdc = std::make_unique<GzaTest::DaemonProcess>(
      std::vector<std::string>{FindTool("krb5kdc"), "-n", "-P", mDir.File("kdc.pid")},
      mDir.File("kdc.out"));
   /* A KDC that could not bind its port has exited. */
   if (mKdc->WaitForText(mDir.File("kdc.log"), "commencing operation", std::chrono::seconds(30)) ==
       GzaTest::DaemonWait::kReady) {
      return true;
   }
   mKdc.reset();
   return false;
}

// The exception carries the whole command line and the tool's output, so a failed test shows which
// step broke.
std::string TestKdc::Run(const std::vector<std::string> &argv) const
{
   GzaTest::CommandResult result = GzaTest::RunCommand(argv);
   if (result.exitCode != 0) {
      std::string line;
      for (const std::string &word : argv) {
         line += word + " ";
      }
      throw std::runtime_error(line + "failed:\n" + result.output);
   }
   return result.output;
}

// kadmin.local opens the database directly and needs no admin server. As the random key is known
// to nobody, the principal can only log in through a keytab.
void TestKdc::AddPrincipal(const std::string &name)
{
   Run({FindTool("kadmin.local"), "-q", "addprinc -randkey " + QualifiedPrincipal(name)});
}

std::string TestKdc::Keytab(const std::vector<std::string> &principals)
{
   // ktadd appends to an existing file. A new number per call (keys-1.keytab, keys-2.keytab) keeps
   // keytabs apart, while the principals of one call share a file.
   std::string path = mDir.File("keys-" + std::to_string(++mKeytabs) + ".keytab");
   for (const std::string &principal : principals) {
      /* -norandkey: the key stays, so keytabs made one after another agree. */
      Run({FindTool("kadmin.local"), "-q",
           "ktadd -norandkey -k " + path + " " + QualifiedPrincipal(principal)});
   }
   return path;
}

void TestKdc::Kinit(const std::string &principal, const std::string &lifetime)
{
   std::vector<std::string> argv = {FindTool("kinit"), "-k", "-t", Keytab({principal})};
   if (!lifetime.empty()) {
      argv.insert(argv.end(), {"-l", lifetime});
   }
   argv.push_back(QualifiedPrincipal(principal));
   Run(argv);
}

} // namespace KltSdkClientTest
