/*
 * The HTTPS test peer: certificate, process and log.
 */
#include "tools/testsupport/https_test_server.h"

#include <openssl/evp.h>

#include <sstream>

namespace GzaTest {

// mDir is the first member, so the directory exists before the certificate and the log path use
// it, and it is removed only after mProcess has stopped the server. The ServerProcess constructor
// returns once the server has reported its port, so Port() is valid from then on.
HttpsTestServer::HttpsTestServer()
   : mCertificate(MakeTestCertificate(mDir.Path())), mLogPath(mDir.File("requests.log"))
{
   ServerProcessOptions options;
   options.argv = {"python3", SourcePath("tools/testsupport/https_test_server.py"), "--cert",
                   mCertificate.certFile, "--key", mCertificate.keyFile, "--log", mLogPath};
   options.environment = {"PYTHONDONTWRITEBYTECODE=1"};
   options.stderrPath = mDir.File("server.stderr");
   mProcess = std::make_unique<ServerProcess>(std::move(options));
}

std::string HttpsTestServer::Url(const std::string &path, const std::string &host) const
{
   return "https://" + host + ":" + std::to_string(Port()) + path;
}

std::vector<LoggedRequest> HttpsTestServer::Requests() const
{
   std::vector<LoggedRequest> result;
   for (const std::string &line : ReadFileLines(mLogPath)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) {
         f.push_back(field);
      }
      // Lines without exactly six tab-separated fields are skipped. An empty cookie between two
      // tabs still counts as a field, so the later ones keep their places.
      if (f.size() != 6) {
         continue;
      }
      LoggedRequest r;
      r.method = f[0];
      r.path = f[1];
      r.cookie = f[2];
      r.bodyLength = std::stoul(f[3]);
      r.bodySha256 = f[4];
      r.peer = f[5];
      result.push_back(std::move(r));
   }
   return result;
}

std::string Sha256Hex(const std::string &bytes)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
   static const char digits[] = "0123456789abcdef";
   std::string hex;
   for (unsigned int i = 0; i < length; i++) {
      // High half first: byte 0x3f gives "3f", and the 32 bytes of the digest give 64 characters.
      hex += digits[md[i] >> 4];
      hex += digits[md[i] & 0xf];
   }
   return hex;
}

} // namespace GzaTest
