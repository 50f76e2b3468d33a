/*
 * TLS set-up of the NFC tests: see nfcHostTls.h.
 */
#include "nfcHostTls.h"

#include <cstdint>
#include <mutex>

#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/test_environment.h"

namespace ControllerTest {

namespace {

void ShortSleep(uint64_t)
{
}

} // namespace

void InitNfcTlsOnce()
{
   static std::once_flag once;
   std::call_once(once, [] {
      GzaTest::UseTemporaryAppData();
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      SSLSock_SetHandshakePacingForTest(nullptr, ShortSleep);
   });
}

} // namespace ControllerTest
