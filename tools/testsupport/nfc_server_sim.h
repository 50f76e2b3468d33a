/*
 * The host NFC server of the tests (tools/hostsim/nfcserver.py) run as a child process, with
 * its files under a fresh directory and its log of received messages. In daemon mode it sits
 * behind the test authentication daemon with a fresh test certificate (name 127.0.0.1), whose
 * SHA-1 thumbprint a test puts into the NFC ticket it hands the client:
 *
 *    GzaTest::NfcServerOptions options;
 *    options.authd = true;
 *    GzaTest::NfcServerSim host(options);   // takes the session id "ticket-1"
 *    GzaTest::ZylsimProcess sim;
 *    sim.Configure(R"({"nfcTicket": {"host": "127.0.0.1", "sessionId": "ticket-1", "port": )" +
 *                  std::to_string(host.Port()) + R"(, "sslThumbprint": ")" +
 *                  host.Sha1Thumbprint() + "\"}}");
 *    ... ticket, then the NFC connection to the host ...
 *    EXPECT_EQ(host.Handovers(), std::vector<std::string>{"nfcssl"});
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/json_line.h"
#include "tools/testsupport/server_process.h"

namespace GzaTest {

struct NfcServerOptions {
   int version = 9;
   std::string scriptJson = "{}";
   bool authd = false; /* behind the test authentication daemon, with a test certificate */
   /* The daemon's script (tools/hostsim/authdsim.py), e.g. {"tickets": ["s-1"]}: the session
    * ids it takes (default "ticket-1"), its users (default alice/secret), ... */
   std::string authdScriptJson = "{}";
   /* The directory to serve (another server's Root(), so that two serve the same files);
    * empty: a fresh one. */
   std::string root = "";
};

/* One log line: the event, the message type and the whole JSON text. */
struct NfcServerEvent {
   std::string event;
   std::string type;
   std::string line;
};

class NfcServerSim {
public:
   explicit NfcServerSim(const NfcServerOptions &options);
   ~NfcServerSim();

   int Port() const { return mProcess->Port(); }
   /* The directory the server serves; a disk "d.img" is the file Root() + "/d.img". */
   const std::string &Root() const { return mRoot; }
   const std::string &Sha1Thumbprint() const { return mSha1; }

   std::vector<NfcServerEvent> Events() const;
   /* The lines the authentication daemon received (daemon mode). */
   std::vector<std::string> AuthdLines() const;
   /* The TCP connections the daemon accepted, also those whose TLS handshake failed. */
   size_t DaemonConnections() const;
   /* The services the daemon handed the socket over to, in order ("nfcssl", "qela-nfcssl"). */
   std::vector<std::string> Handovers() const;
   /* The message types received, in order. */
   std::vector<std::string> MessageTypes() const;
   /* Waits (at most a few seconds) until the log holds a message of this type. */
   bool WaitForMessage(const std::string &type) const;
   /* The AIO frames received (JSON lines), of one type or all. */
   std::vector<std::string> Frames(const std::string &type = "") const;
   /* Waits (at most a few seconds) until the log holds count frames of this type. */
   bool WaitForFrames(const std::string &type, size_t count = 1) const;
   /* Writes a file under the root. */
   void WriteFile(const std::string &name, const std::string &bytes) const;
   std::string ReadFile(const std::string &name) const;

private:
   /* The value of key in each line of the daemon's log whose event is event. */
   std::vector<std::string> AuthdValues(const std::string &event, const std::string &key) const;

   TempDir mDir;
   std::string mRoot;
   std::string mLogPath;
   std::string mAuthdLogPath;
   std::string mSha1;
   std::unique_ptr<ServerProcess> mProcess;
};

} // namespace GzaTest
