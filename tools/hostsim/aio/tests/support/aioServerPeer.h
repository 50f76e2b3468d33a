/*
 * The in-process AIO server for tests: a server certificate in the test's machine-wide data
 * folder, a fresh root, and client sessions that pin the certificate.
 */
#pragma once

#include <memory>
#include <string>

#include "tools/hostsim/aio/aioServer.h"
#include "tools/testsupport/server_process.h"

struct NfcSession;

namespace HostSimTest {

/* Sets up TLS once: the certificate and key where server sessions look for them. */
const std::string &ServerThumbprint();

class AioServerPeer {
public:
   explicit AioServerPeer(bool tls, const NfcFileOps *rawOps = nullptr);
   HostSim::AioServer &Server() { return *mServer; }
   const std::string &Root() const { return mRoot.Path(); }
   /* A client session after the classic first exchange; NULL on failure. */
   NfcSession *Connect() const;

private:
   bool mTls;
   GzaTest::TempDir mRoot;
   std::unique_ptr<HostSim::AioServer> mServer;
};

} // namespace HostSimTest
