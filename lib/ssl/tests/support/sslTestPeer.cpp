/*
 * Test peers of the TLS layer.
 */
#include "lib/ssl/tests/support/sslTestPeer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "platform/platformSyscall.h"
#include "ssl/ssl.h"

namespace SSLTest {

namespace {

std::once_flag appDataOnce;
std::once_flag initOnce;
std::string appDataDir;

void
RemoveAppData()
{
   std::error_code ignored;
   std::filesystem::remove_all(appDataDir, ignored);
}

std::string
Openssl(const std::vector<std::string> &args)
{
   std::vector<std::string> argv{"openssl"};
   argv.insert(argv.end(), args.begin(), args.end());
   GzaTest::CommandResult r = GzaTest::RunCommand(argv);
   if (r.exitCode != 0) {
      throw std::runtime_error("openssl " + args[0] + " failed:\n" + r.output);
   }
   return r.output;
}

void
WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream out(path);
   out << text;
   if (!out) {
      throw std::runtime_error("cannot write " + path);
   }
}

/* "SHA1 Fingerprint=AB:CD\n" of a certificate, as lower-case "ab:cd". */
std::string
Fingerprint(const std::string &certFile, const char *digest)
{
   std::string out = Openssl({"x509", "-in", certFile, "-noout", "-fingerprint", digest});
   std::string value = out.substr(out.find('=') + 1);
   std::string result;
   for (char c : value) {
      if (c != '\n' && c != ' ') {
         result += static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
   }
   return result;
}

sockaddr_in
LoopbackAddress(int port)
{
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return address;
}

} // namespace

const std::string &
UseTemporaryAppData()
{
   std::call_once(appDataOnce, [] {
      /* Lives for the whole test program: the TLS layer keeps the paths it computed. */
      char pattern[] = "/tmp/gza-ssl-appdata-XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         throw std::runtime_error("mkdtemp failed");
      }
      appDataDir = pattern;
      setenv("GZA_COMMON_APPDATA", appDataDir.c_str(), 1);
      std::atexit(RemoveAppData);
   });
   return appDataDir;
}

void
InitTlsOnce()
{
   std::call_once(initOnce, [] {
      UseTemporaryAppData();
      SSL_InitLibrary(nullptr, nullptr, nullptr);
   });
}

std::string
ServerCertDir()
{
   InitTlsOnce();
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

std::string
LeafSpec::DefaultServerExtensions()
{
   return "basicConstraints = CA:FALSE\n"
          "keyUsage = critical,digitalSignature,keyEncipherment\n"
          "extendedKeyUsage = serverAuth\n"
          "subjectAltName = IP:127.0.0.1,DNS:localhost\n";
}

TestCA
MakeTestCA(const std::string &dir, const std::string &name)
{
   TestCA ca;
   ca.dir = dir + "/" + name + "-db";
   ca.caFile = dir + "/" + name + "-ca.pem";
   ca.caKey = dir + "/" + name + "-ca.key";
   mkdir(ca.dir.c_str(), 0700);
   WriteFile(ca.dir + "/index.txt", "");
   Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca.caKey, "-out", ca.caFile, "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
   return ca;
}

GzaTest::TestCertificate
IssueCertificate(const TestCA &ca, const std::string &prefix, const LeafSpec &leaf)
{
   GzaTest::TestCertificate cert;
   std::string base = ca.dir + "/" + prefix;
   cert.caFile = ca.caFile;
   cert.certFile = base + ".pem";
   cert.keyFile = base + ".key";
   std::string csr = base + ".csr";
   std::string config = base + ".cnf";

   WriteFile(config, "[ca]\ndefault_ca = test\n"
                     "[test]\ndatabase = " + ca.dir + "/index.txt\n"
                     "new_certs_dir = " + ca.dir + "\n"
                     "serial = " + ca.dir + "/serial\n"
                     "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                     "[anything]\ncommonName = supplied\n"
                     "[leaf]\n" + leaf.extensions);
   Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", cert.keyFile, "-out", csr, "-subj", "/CN=" + leaf.commonName});
   std::vector<std::string> sign{"ca", "-batch", "-notext", "-config", config, "-cert",
                                 ca.caFile, "-keyfile", ca.caKey, "-in", csr, "-out",
                                 cert.certFile, "-rand_serial"};
   if (!leaf.extensions.empty()) {
      sign.insert(sign.end(), {"-extensions", "leaf"});
   }
   if (!leaf.startDate.empty()) {
      sign.insert(sign.end(), {"-startdate", leaf.startDate});
   }
   if (!leaf.endDate.empty()) {
      sign.insert(sign.end(), {"-enddate", leaf.endDate});
   } else {
      sign.insert(sign.end(), {"-days", "2"});
   }
   Openssl(sign);
   cert.sha1Thumbprint = Fingerprint(cert.certFile, "-sha1");
   cert.sha256Thumbprint = Fingerprint(cert.certFile, "-sha256");
   return cert;
}

int
ConnectLoopback(int port)
{
   int fd = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   if (fd < 0) {
      return -1;
   }
   sockaddr_in address = LoopbackAddress(port);
   if (Platform_Connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      Platform_Close(fd);
      return -1;
   }
   return fd;
}

int
ListenLoopback(int *port)
{
   int fd = Platform_Socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address = LoopbackAddress(0);
   socklen_t length = sizeof address;
   if (fd < 0 || Platform_Bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
       Platform_Listen(fd, 4) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
   }
   *port = ntohs(address.sin_port);
   return fd;
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : mName(name)
{
   const char *old = getenv(name);
   mHadValue = old != nullptr;
   mOldValue = old != nullptr ? old : "";
   if (value.empty()) {
      unsetenv(name);
   } else {
      setenv(name, value.c_str(), 1);
   }
}

ScopedEnv::~ScopedEnv()
{
   if (mHadValue) {
      setenv(mName.c_str(), mOldValue.c_str(), 1);
   } else {
      unsetenv(mName.c_str());
   }
}

} // namespace SSLTest
