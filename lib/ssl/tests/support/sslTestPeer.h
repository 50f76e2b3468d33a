/*
 * Test peers of the TLS layer: `openssl s_server` on loopback (through openssl_peer.py) and
 * the machine-wide data directory of the accepting side's certificate files. The certificates,
 * the loopback sockets and the environment come from tools/testsupport.
 *
 * The first use of this support initialises the TLS layer with the machine-wide data
 * directory moved into a temporary directory (GZA_COMMON_APPDATA), so that the server
 * certificate files of the accepting side live there.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/loopback.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"
#include "tools/testsupport/test_environment.h"

namespace SSLTest {

/* Initialises the TLS layer once for the test program (see above). */
void InitTlsOnce();

/* The directory that holds "rui.crt" and "rui.key" for the accepting side (created). */
std::string ServerCertDir();

/* The DER bytes of a PEM certificate file (empty when it holds none). */
std::vector<uint8_t> DerOf(const std::string &pemFile);

struct PeerOptions {
   std::string certFile;
   std::string keyFile;
   std::string protocol = "-tls1_2"; /* s_server's protocol flag */
   std::string sendAfterHandshake;   /* a line sent to each client, empty for none */
   bool renegotiate = false;         /* ask each client for a renegotiation */
};

/* `openssl s_server` on 127.0.0.1 for the life of the object. */
class OpensslServer {
public:
   explicit OpensslServer(const PeerOptions &options);
   int Port() const { return mProcess->Port(); }
   /* Everything s_server printed so far. */
   std::string Log() const;
   void Stop() { mProcess->Stop(); }

private:
   GzaTest::TempDir mDir;
   std::string mLogPath;
   std::unique_ptr<GzaTest::ServerProcess> mProcess;
};

} // namespace SSLTest
