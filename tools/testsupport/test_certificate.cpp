/*
 * Test certificates through the openssl command line.
 */
#include "tools/testsupport/test_certificate.h"

#include "tools/testsupport/server_process.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace GzaTest {

namespace {

std::string Openssl(const std::vector<std::string> &args)
{
   std::vector<std::string> argv{"openssl"};
   argv.insert(argv.end(), args.begin(), args.end());
   CommandResult r = RunCommand(argv);
   if (r.exitCode != 0) {
      std::string command;
      for (const std::string &a : argv) {
         command += a + " ";
      }
      throw std::runtime_error("'" + command + "' failed:\n" + r.output);
   }
   return r.output;
}

/* "SHA1 Fingerprint=AB:CD:...\n" gives "ab:cd:...". */
std::string Fingerprint(const std::string &certFile, const char *digest)
{
   std::string out = Openssl({"x509", "-in", certFile, "-noout", "-fingerprint", digest});
   size_t eq = out.find('=');
   if (eq == std::string::npos) {
      throw std::runtime_error("unexpected openssl fingerprint output: " + out);
   }
   std::string value = out.substr(eq + 1);
   value.erase(std::remove_if(value.begin(), value.end(),
                              [](unsigned char c) { return std::isspace(c); }),
               value.end());
   std::transform(value.begin(), value.end(), value.begin(),
                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return value;
}

} // namespace

std::vector<std::string> LoopbackNames()
{
   return {"IP:127.0.0.1", "IP:::1", "DNS:localhost"};
}

TestCertificate MakeTestCertificate(const std::string &dir,
                                    const std::vector<std::string> &subjectAltNames,
                                    const std::string &prefix)
{
   std::string base = dir + "/" + prefix;
   TestCertificate cert;
   cert.caFile = base + "-ca.pem";
   std::string caKey = base + "-ca.key";
   cert.certFile = base + ".pem";
   cert.keyFile = base + ".key";
   std::string csr = base + ".csr";
   std::string ext = base + ".ext";

   Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", caKey, "-out", cert.caFile, "-days", "2", "-subj",
            "/CN=GrixZylAccess Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
   Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", cert.keyFile, "-out", csr, "-subj", "/CN=GrixZylAccess test server"});

   std::string names;
   for (const std::string &n : subjectAltNames) {
      names += (names.empty() ? "" : ",") + n;
   }
   {
      std::ofstream out(ext);
      out << "basicConstraints=CA:FALSE\n"
          << "keyUsage=critical,digitalSignature,keyEncipherment\n"
          << "extendedKeyUsage=serverAuth\n";
      if (!names.empty()) {
         out << "subjectAltName=" << names << "\n";
      }
      if (!out) {
         throw std::runtime_error("cannot write " + ext);
      }
   }
   Openssl({"x509", "-req", "-in", csr, "-CA", cert.caFile, "-CAkey", caKey, "-CAcreateserial",
            "-out", cert.certFile, "-days", "2", "-extfile", ext});

   cert.sha1Thumbprint = Fingerprint(cert.certFile, "-sha1");
   cert.sha256Thumbprint = Fingerprint(cert.certFile, "-sha256");
   return cert;
}

} // namespace GzaTest
