/*
 * Test peers of the TLS layer: `openssl s_server` on loopback (through openssl_peer.py), the
 * certificates the tests need beyond the standard test certificate, and a loopback TCP
 * connection made through the platform layer.
 *
 * The first use of this support initialises the TLS layer with the machine-wide data
 * directory moved into a temporary directory (GZA_COMMON_APPDATA), so that the server
 * certificate files of the accepting side live there.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"

namespace SSLTest {

/*
 * Moves the machine-wide data directory into a temporary directory for the rest of the test
 * program (removed at exit); returns it. Call before the TLS layer is initialised.
 */
const std::string &UseTemporaryAppData();

/* Initialises the TLS layer once for the test program (see above). */
void InitTlsOnce();

/* The directory that holds "rui.crt" and "rui.key" for the accepting side (created). */
std::string ServerCertDir();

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

/* A test certificate authority made with the openssl command. */
struct TestCA {
   std::string dir;
   std::string caFile; /* PEM of the authority's certificate */
   std::string caKey;
};
TestCA MakeTestCA(const std::string &dir, const std::string &name);

/* What a certificate issued by a TestCA looks like. */
struct LeafSpec {
   std::string commonName = "localhost";
   /* openssl extension lines; empty makes an X.509 version 1 certificate. */
   std::string extensions = DefaultServerExtensions();
   std::string startDate; /* "YYYYMMDDHHMMSSZ"; empty: now */
   std::string endDate;   /* empty: two days from now */

   static std::string DefaultServerExtensions();
};

/* A certificate and key issued by the authority; caFile is the authority's. */
GzaTest::TestCertificate IssueCertificate(const TestCA &ca, const std::string &prefix,
                                          const LeafSpec &leaf);

/* A connected TCP socket to 127.0.0.1:port, or -1. */
int ConnectLoopback(int port);

/* A listening TCP socket on a free 127.0.0.1 port; the port is stored in *port. */
int ListenLoopback(int *port);

/* Sets or (for an empty value) removes an environment variable for the scope. */
class ScopedEnv {
public:
   ScopedEnv(const char *name, const std::string &value);
   ~ScopedEnv();
   ScopedEnv(const ScopedEnv &) = delete;
   ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
   std::string mName;
   bool mHadValue = false;
   std::string mOldValue;
};

} // namespace SSLTest
