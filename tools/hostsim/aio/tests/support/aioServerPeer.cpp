/*
 * The in-process AIO server for tests.
 */
#include "aioServerPeer.h"

#include <sys/stat.h>

#include <mutex>

#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/test_certificate.h"
#include "tools/testsupport/test_environment.h"

namespace HostSimTest {

namespace {

void
NoSleep(uint64_t)
{
}

} // namespace

const std::string &
ServerThumbprint()
{
   static std::once_flag once;
   static std::string thumbprint;
   std::call_once(once, [] {
      const std::string &appData = GzaTest::UseTemporaryAppData();
      std::string dir = appData + "/Tarnex";
      mkdir(dir.c_str(), 0700);
      dir += "/SSL";
      mkdir(dir.c_str(), 0700);
      GzaTest::TestCertificate cert = GzaTest::MakeTestCertificate(dir);
      GzaTest::WriteFileText(dir + "/rui.crt", GzaTest::ReadFileText(cert.certFile));
      GzaTest::WriteFileText(dir + "/rui.key", GzaTest::ReadFileText(cert.keyFile));
      thumbprint = GzaTest::UpperThumbprint(cert.sha1Thumbprint);
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      SSLSock_SetHandshakePacingForTest(nullptr, NoSleep);
   });
   return thumbprint;
}

AioServerPeer::AioServerPeer(bool tls, const NfcFileOps *rawOps) : mTls(tls)
{
   ServerThumbprint();
   HostSim::AioServerOptions options;
   options.root = mRoot.Path();
   options.tls = tls;
   options.rawOps = rawOps;
   mServer = std::make_unique<HostSim::AioServer>(options);
}

NfcSession *
AioServerPeer::Connect() const
{
   return HostSim::ConnectAioClient(mServer->Port(), mTls, ServerThumbprint());
}

} // namespace HostSimTest
