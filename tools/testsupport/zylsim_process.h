/*
 * The management-server simulator (tools/zylsim) as a test peer: started on a free loopback
 * port with a fresh test certificate (names 127.0.0.1, ::1 and localhost), its request log
 * read back as parsed lines, and its control endpoint for scripted faults, drops, SSPI
 * challenges and session expiry.
 *
 *    GzaTest::ZylsimProcess sim;
 *    SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", thumbprint-of(sim.Thumbprint()));
 *    sim.Configure(R"({"sspiChallenges": 2})");
 *    ... connect to sim.Address() ...
 *    EXPECT_EQ(sim.Operations(), (std::vector<std::string>{"GET /sdk/zylServiceVersions.xml",
 *                                                          "RetrieveServiceContent", ...}));
 *
 * The simulator listens on 127.0.0.1 only; Ipv6Port() starts a forwarder on [::1] to it, for
 * tests that dial an IPv6 literal. Control requests are not in the request log. Failures
 * raise std::runtime_error.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/server_process.h"
#include "tools/testsupport/tcp_forwarder.h"
#include "tools/testsupport/test_certificate.h"

namespace GzaTest {

struct ZylsimOptions {
   std::string inventory;  /* inventory fixture; empty: the bundled demo inventory */
   std::string inventoryJson; /* the fixture's text, written beside the log (wins over inventory) */
   std::string folderRoot; /* served by /folder/; empty: a fresh empty directory */
   std::vector<std::string> subjectAltNames = LoopbackNames();
   std::string python = "python3"; /* the interpreter, for a run that needs a module of its own */
   std::vector<std::string> arguments; /* further options ("--keytab", path) */
};

/* One line of the request log. */
struct ZylsimRequest {
   std::string method;
   std::string path;
   std::string query;
   std::string operation; /* SOAP operation; empty for other requests */
   /* The arguments of the requests whose arguments the simulator logs (tickets, net
    * configuration, disabling and enabling methods) as one text; empty for the others. */
   std::string arguments;
   bool cookie = false;   /* the request carried the session cookie */
   int status = -1;       /* -1: the connection was dropped */
   std::string fault;     /* fault type sent, empty when none */
   std::string scripted;  /* action of the rule that took the request, empty when none */
   std::string soapAction;
   std::string userAgent;
};

class ZylsimProcess {
public:
   explicit ZylsimProcess(ZylsimOptions options = {});
   ~ZylsimProcess();
   ZylsimProcess(const ZylsimProcess &) = delete;
   ZylsimProcess &operator=(const ZylsimProcess &) = delete;

   int Port() const { return mProcess->Port(); }
   /* SHA-1 thumbprint of the server certificate, lower-case pairs joined by ":". */
   const std::string &Thumbprint() const { return mCertificate.sha1Thumbprint; }
   const TestCertificate &Certificate() const { return mCertificate; }
   /* The directory behind /folder/ (one sub-folder per datastore name). */
   const std::string &FolderRoot() const { return mFolderRoot; }
   const TempDir &Dir() const { return mDir; }

   /* "<host>:<port>" on 127.0.0.1, the form a caller gives as server address. */
   std::string Address(const std::string &host = "127.0.0.1") const;
   /* The port of a forwarder on [::1] to the simulator, started on first call. */
   int Ipv6Port();

   /* Every request logged so far, oldest first. */
   std::vector<ZylsimRequest> Requests() const;
   /* The same, each as its operation or, for other requests, "<method> <path>". */
   std::vector<std::string> Operations() const;
   /* Requests logged from that index on (see Requests().size()). */
   std::vector<std::string> OperationsSince(size_t first) const;

   /* POST /_control/config with a control document; a refusal raises with its text. */
   void Configure(const std::string &controlDocument);
   /* POST /_control/reset and /_control/sessions/expire. */
   void Reset();
   void ExpireSessions();
   /* GET /_control/state: the JSON text. */
   std::string State();

   void Stop() { mProcess->Stop(); }

private:
   std::string Control(const std::string &method, const std::string &path, const std::string &body);

   TempDir mDir;
   TestCertificate mCertificate;
   std::string mLogPath;
   std::string mFolderRoot;
   std::unique_ptr<ServerProcess> mProcess;
   std::unique_ptr<TcpForwarder> mIpv6Forwarder;
};

/* Parses one flat JSON object of the request log; raises std::runtime_error when malformed. */
ZylsimRequest ParseZylsimLogLine(const std::string &line);

} // namespace GzaTest
