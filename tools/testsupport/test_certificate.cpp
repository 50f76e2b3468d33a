/*
 * Test certificates through the openssl command line.
 */
#include "tools/testsupport/test_certificate.h"

#include "tools/testsupport/server_process.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace GzaTest {

namespace {

/* "SHA1 Fingerprint=AB:CD:...\n" gives "ab:cd:...". */
std::string Fingerprint(const std::string &certFile, const char *digest)
{
   // Declared in test_certificate.h, so it can be called here ahead of its definition; a failing
   // openssl raises from inside it.
   std::string out = RunOpenssl({"x509", "-in", certFile, "-noout", "-fingerprint", digest});
   size_t eq = out.find('=');
   if (eq == std::string::npos) {
      throw std::runtime_error("unexpected openssl fingerprint output: " + out);
   }
   // For "SHA1 Fingerprint=AB:CD\n" the sign is at index 16, so the value starts at 17 as
   // "AB:CD\n"; dropping white space and lowering the case gives "ab:cd".
   std::string value = out.substr(eq + 1);
   value.erase(std::remove_if(value.begin(), value.end(),
                              [](unsigned char c) { return std::isspace(c); }),
               value.end());
   std::transform(value.begin(), value.end(), value.begin(),
                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return value;
}

// Reads the certificate back from disk, so it must run after certFile has been written.
void SetThumbprints(TestCertificate &cert)
{
   cert.sha1Thumbprint = Fingerprint(cert.certFile, "-sha1");
   cert.sha256Thumbprint = Fingerprint(cert.certFile, "-sha256");
}

/* A self-signed EC P-256 authority certificate valid for two days. */
void MakeAuthority(const std::string &keyFile, const std::string &certFile,
                   const std::string &commonName)
{
   // With -nodes the key is stored unencrypted, so openssl asks for no passphrase, here or when
   // the key signs later.
   RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", keyFile, "-out", certFile, "-days", "2", "-subj",
               "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
}

/* A new EC P-256 key and a signing request for it. */
void MakeRequest(const std::string &keyFile, const std::string &csrFile,
                 const std::string &commonName)
{
   RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", keyFile, "-out", csrFile, "-subj", "/CN=" + commonName});
}

} // namespace

// Arguments reach openssl without a shell, so one with spaces, such as a "/CN=" subject, stays
// whole and needs no quoting. Any exit code but 0 raises, including the -1 of a child killed by a
// signal.
std::string RunOpenssl(const std::vector<std::string> &args)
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

std::string UpperThumbprint(std::string thumbprint)
{
   std::transform(thumbprint.begin(), thumbprint.end(), thumbprint.begin(),
                  [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
   return thumbprint;
}

// These are in openssl's subjectAltName syntax, type before value: "IP:::1" is the prefix "IP:"
// followed by the address "::1".
std::vector<std::string> LoopbackNames()
{
   return {"IP:127.0.0.1", "IP:::1", "DNS:localhost"};
}

// Builds a new authority for each call, then a key and request for the server, and signs the
// request with that authority. All files go into dir and share the prefix, so two calls with the
// same dir and prefix write to the same paths.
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

   MakeAuthority(caKey, cert.caFile, "GrixZylAccess Test CA");
   MakeRequest(cert.keyFile, csr, "GrixZylAccess test server");

   std::string names;
   for (const std::string &n : subjectAltNames) {
      names += (names.empty() ? "" : ",") + n;
   }
   std::string extensions = "basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n";
   // An empty list leaves the extension out altogether, giving a certificate without alternative
   // names.
   if (!names.empty()) {
      extensions += "subjectAltName=" + names + "\n";
   }
   WriteFileText(ext, extensions);
   // The extensions come from the file given here, not from the request. -CAcreateserial creates
   // the authority's serial number file when there is none.
   RunOpenssl({"x509", "-req", "-in", csr, "-CA", cert.caFile, "-CAkey", caKey,
               "-CAcreateserial", "-out", cert.certFile, "-days", "2", "-extfile", ext});
   SetThumbprints(cert);
   return cert;
}

std::string LeafSpec::DefaultServerExtensions()
{
   return "basicConstraints = CA:FALSE\n"
          "keyUsage = critical,digitalSignature,keyEncipherment\n"
          "extendedKeyUsage = serverAuth\n"
          "subjectAltName = IP:127.0.0.1,DNS:localhost\n";
}

// Prepares what "openssl ca" needs besides a key and certificate: a directory with an index of
// issued certificates. An empty index.txt is a valid new database, but the file has to exist, and
// the directory before it.
TestCA MakeTestCA(const std::string &dir, const std::string &name)
{
   TestCA ca;
   ca.dir = dir + "/" + name + "-db";
   ca.caFile = dir + "/" + name + "-ca.pem";
   ca.caKey = dir + "/" + name + "-ca.key";
   mkdir(ca.dir.c_str(), 0700);
   WriteFileText(ca.dir + "/index.txt", "");
   MakeAuthority(ca.caKey, ca.caFile, name);
   return ca;
}

// Signs with "openssl ca" rather than "openssl x509 -req", so that the caller can set the start
// and end dates and the issue is recorded in the authority's index. The CA files must already
// exist, as MakeTestCA leaves them.
TestCertificate IssueCertificate(const TestCA &ca, const std::string &prefix, const LeafSpec &leaf)
{
   TestCertificate cert;
   std::string base = ca.dir + "/" + prefix;
   cert.caFile = ca.caFile;
   cert.certFile = base + ".pem";
   cert.keyFile = base + ".key";
   std::string csr = base + ".csr";
   std::string config = base + ".cnf";

   // The leaf section comes last because the caller's extension text is appended as its body. The
   // policy requires only a common name, and unique_subject = no lets several certificates carry
   // the same one.
   WriteFileText(config, "[ca]\ndefault_ca = test\n"
                         "[test]\ndatabase = " + ca.dir + "/index.txt\n"
                         "new_certs_dir = " + ca.dir + "\n"
                         "serial = " + ca.dir + "/serial\n"
                         "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                         "[anything]\ncommonName = supplied\n"
                         "[leaf]\n" + leaf.extensions);
   MakeRequest(cert.keyFile, csr, leaf.commonName);
   // -batch suppresses the confirmation questions, which would stall an unattended test.
   // -rand_serial draws a random serial number, so the serial file named in the configuration need
   // not exist.
   std::vector<std::string> sign{"ca", "-batch", "-notext", "-config", config, "-cert",
                                 ca.caFile, "-keyfile", ca.caKey, "-in", csr, "-out",
                                 cert.certFile, "-rand_serial"};
   // Without extension text the section stays empty and is not referred to.
   if (!leaf.extensions.empty()) {
      sign.insert(sign.end(), {"-extensions", "leaf"});
   }
   if (!leaf.startDate.empty()) {
      sign.insert(sign.end(), {"-startdate", leaf.startDate});
   }
   // An explicit end date replaces the default lifetime of two days; the date text goes to openssl
   // unchanged.
   if (!leaf.endDate.empty()) {
      sign.insert(sign.end(), {"-enddate", leaf.endDate});
   } else {
      sign.insert(sign.end(), {"-days", "2"});
   }
   RunOpenssl(sign);
   SetThumbprints(cert);
   return cert;
}

} // namespace GzaTest
