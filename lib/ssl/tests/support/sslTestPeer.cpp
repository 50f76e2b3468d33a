/*
 * Test peers of the TLS layer.
 */
#include "lib/ssl/tests/support/sslTestPeer.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ssl/ssl.h"

namespace SSLTest {

namespace {

// Sets up the process-wide TLS state the tests share, and supplies a server process and
// certificate bytes. InitTlsOnce moves the data directory before it initialises the library, and
// ServerCertDir goes through it before creating its directories. OpensslServer starts a Python
// wrapper and reads back the log that it names on the command line.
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
   // mkdir creates one level at a time, so the parent comes first. Results are ignored because
   // later calls find both directories in place.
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

std::vector<uint8_t>
DerOf(const std::string &pemFile)
{
   FILE *f = fopen(pemFile.c_str(), "r");
   X509 *cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
   if (f != nullptr) {
      fclose(f);
   }
   std::vector<uint8_t> der;
   if (cert != nullptr) {
      // The first call only measures. The second writes and advances its pointer, so it gets a
      // copy of the buffer's address.
      int length = i2d_X509(cert, nullptr);
      der.resize(static_cast<size_t>(length));
      unsigned char *p = der.data();
      i2d_X509(cert, &p);
      X509_free(cert);
   }
   return der;
}

} // namespace SSLTest
