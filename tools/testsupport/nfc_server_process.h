/*
 * The host NFC server of the tests (tools/hostsim/nfcserver.py) run as a child process, with
 * its files under a fresh directory and its log of received messages; in daemon mode behind
 * the test authentication daemon, with a test certificate whose SHA-1 thumbprint a ticket can
 * carry. The NFC library's tests and the disk access controllers' tests use it.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/json_line.h"
#include "tools/testsupport/server_process.h"

namespace NfcTest {

struct NfcServerOptions {
   int version = 9;
   std::string scriptJson = "{}";
   bool authd = false; /* behind the test authentication daemon, with a test certificate */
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
   /* The services the daemon handed the socket over to, in order (daemon mode). */
   std::vector<std::string> HandedOverServices() const;
   /* The message types received, in order. */
   std::vector<std::string> MessageTypes() const;
   /* Waits (at most a few seconds) until the log holds a message of this type. */
   bool WaitForMessage(const std::string &type) const;
   /* Writes a file under the root. */
   void WriteFile(const std::string &name, const std::string &bytes) const;
   std::string ReadFile(const std::string &name) const;

private:
   /* The field of every daemon log line of that event, in order. */
   std::vector<std::string> AuthdValues(const std::string &event, const std::string &field) const;

   GzaTest::TempDir mDir;
   std::string mRoot;
   std::string mLogPath;
   std::string mAuthdLogPath;
   std::string mSha1;
   std::unique_ptr<GzaTest::ServerProcess> mProcess;
};

} // namespace NfcTest
