/*
 * Test peers of the TLS layer.
 */
#include "lib/ssl/tests/support/sslTestPeer.h"

#include <sys/stat.h>

#include <mutex>

#include "ssl/ssl.h"

namespace SSLTest {

namespace {

std::once_flag initOnce;

} // namespace

void
InitTlsOnce()
{
   std::call_once(initOnce, [] {
      GzaTest::UseTemporaryAppData();
      SSL_InitLibrary(nullptr, nullptr, nullptr);
   });
}

std::string
ServerCertDir()
{
   InitTlsOnce();
   const std::string &appDataDir = GzaTest::UseTemporaryAppData();
   std::string dir = appDataDir + "/Tarnex/SSL";
   mkdir((appDataDir + "/Tarnex").c_str(), 0700);
   mkdir(dir.c_str(), 0700);
   return dir;
}

OpensslServer::OpensslServer(const PeerOptions &options)
{
   mLogPath = mDir.File("s_server.log");
   GzaTest::ServerProcessOptions process;
   process.argv = {"python3", GzaTest::SourcePath("lib/ssl/tests/support/openssl_peer.py"),
                   "--cert", options.certFile, "--key", options.keyFile,
                   /* one word: the value starts with '-' */
                   "--protocol=" + options.protocol, "--log", mLogPath};
   if (!options.sendAfterHandshake.empty()) {
      process.argv.insert(process.argv.end(), {"--send", options.sendAfterHandshake});
   }
   if (options.renegotiate) {
      process.argv.push_back("--renegotiate");
   }
   mProcess = std::make_unique<GzaTest::ServerProcess>(process);
}

std::string
OpensslServer::Log() const
{
   return GzaTest::ReadFileText(mLogPath);
}

} // namespace SSLTest
