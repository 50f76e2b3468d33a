/*
 * The HTTPS test peer of the HTTP client tests (https_test_server.py) in a temporary directory,
 * with its own test certificate (see test_certificate.h) and its request log.
 *
 * It listens on 127.0.0.1 and, when the machine has IPv6, on [::1], both on Port(). See the
 * script's header for the paths it answers.
 */
#pragma once

#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace GzaTest {

/* One line of the server's request log. */
struct LoggedRequest {
   std::string method;
   std::string path;
   std::string cookie;     /* the Cookie header, empty when none */
   size_t bodyLength = 0;
   std::string bodySha256; /* lower-case hex */
   std::string peer;       /* "address:port" of the client's connection */
};

class HttpsTestServer {
public:
   HttpsTestServer();

   int Port() const { return mProcess->Port(); }
   bool HasIpv6() const { return mProcess->ReadyExtra() == "ipv6"; }
   const TestCertificate &Certificate() const { return mCertificate; }
   const TempDir &Dir() const { return mDir; }
   /* "https://<host>:<port><path>". */
   std::string Url(const std::string &path, const std::string &host = "127.0.0.1") const;

   /* Every request logged so far, oldest first. */
   std::vector<LoggedRequest> Requests() const;

   void Stop() { mProcess->Stop(); }

private:
   TempDir mDir;
   TestCertificate mCertificate;
   std::string mLogPath;
   std::unique_ptr<ServerProcess> mProcess;
};

/* Lower-case hex SHA-256 of bytes, to compare with LoggedRequest::bodySha256. */
std::string Sha256Hex(const std::string &bytes);

} // namespace GzaTest
