/*
 * Certificates for test peers, made with the openssl command (not with the code under test, so
 * that the thumbprints are an independent oracle).
 *
 * MakeTestCertificate makes a test certificate authority and a server certificate signed by it,
 * both EC P-256 and valid from now for two days. Point SSL_CERT_FILE at caFile to make a client
 * trust the server in trusted-chain mode; use the thumbprints to pin it.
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

} // namespace GzaTest
