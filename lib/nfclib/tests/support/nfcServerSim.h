/*
 * The host NFC server of the tests (tools/hostsim/nfcserver.py) run as a child process, with
 * its files under a fresh directory and its log of received messages.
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
   GzaTest::TempDir mDir;
   std::string mRoot;
   std::string mLogPath;
   std::string mAuthdLogPath;
   std::string mSha1;
   std::unique_ptr<GzaTest::ServerProcess> mProcess;
};

} // namespace NfcTest
