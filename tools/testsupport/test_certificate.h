/*
 * Certificates for test peers, made with the openssl command (not with the code under test, so
 * that the thumbprints are an independent oracle).
 *
 * MakeTestCertificate makes a test certificate authority and a server certificate signed by it,
 * both EC P-256 and valid from now for two days. Point SSL_CERT_FILE at caFile to make a client
 * trust the server in trusted-chain mode; use the thumbprints to pin it. MakeTestCA and
 * IssueCertificate make an authority and then any number of certificates of a chosen shape
 * (names, extensions, validity) signed by it.
 */
#pragma once

#include <string>
#include <vector>

namespace GzaTest {

struct TestCertificate {
   std::string caFile;           /* PEM of the test authority */
   std::string certFile;         /* PEM of the server certificate */
   std::string keyFile;          /* PEM of its private key, unencrypted */
   std::string sha1Thumbprint;   /* of certFile, lower-case hex pairs joined by ":" */
   std::string sha256Thumbprint;
};

/* Default subject alternative names: the loopback addresses and "localhost". */
std::vector<std::string> LoopbackNames();

/*
 * Writes the files into dir (which must exist) under names starting with prefix. Names are
 * openssl's subjectAltName entries ("IP:127.0.0.1", "DNS:localhost"). Raises
 * std::runtime_error with openssl's output when a step fails.
 */
TestCertificate MakeTestCertificate(const std::string &dir,
                                    const std::vector<std::string> &subjectAltNames = LoopbackNames(),
                                    const std::string &prefix = "server");

/* A thumbprint in upper case ("AB:CD:..."), as some peers print and expect it. */
std::string UpperThumbprint(std::string thumbprint);

/* Runs the openssl command with these arguments; its output, or std::runtime_error with it. */
std::string RunOpenssl(const std::vector<std::string> &args);

/* A certificate authority made with the openssl command. */
struct TestCA {
   std::string dir;    /* its database and the certificates it issued */
   std::string caFile; /* PEM of the authority's certificate */
   std::string caKey;
};
/* An authority named name (its common name too) with files under dir (which must exist). */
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
TestCertificate IssueCertificate(const TestCA &ca, const std::string &prefix, const LeafSpec &leaf);

} // namespace GzaTest
