/*
 * Test NFC server process.
 */
#include "nfcServerSim.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "tools/testsupport/test_certificate.h"

namespace NfcTest {

// Lays out a working directory, starts the Python server on it and then learns what the server
// received only by reading its logs. Events parses the message log afresh on each call, and
// MessageTypes, Frames and the two waits are filters over it, so nothing is cached between calls.
// WriteFile and ReadFile work directly on the served directory, so a test can place or inspect
// files while the server runs.
NfcServerSim::NfcServerSim(const NfcServerOptions &options)
{
   mRoot = mDir.File("root");
   GzaTest::RunCommand({"mkdir", "-p", mRoot});
   std::string script = mDir.File("script.json");
   GzaTest::WriteFileText(script, options.scriptJson);
   mLogPath = mDir.File("nfc.log");
   GzaTest::ServerProcessOptions process;
   process.argv = {"python3", GzaTest::SourcePath("tools/hostsim/nfcserver.py"), "--version",
                   std::to_string(options.version), "--root", mRoot, "--script", script,
                   "--log", mLogPath};
   if (options.authd) {
      GzaTest::TestCertificate cert =
         GzaTest::MakeTestCertificate(mDir.Path(), {"IP:127.0.0.1"}, "nfc");
      mSha1 = cert.sha1Thumbprint;
      mAuthdLogPath = mDir.File("authd.log");
      process.argv.insert(process.argv.end(), {"--authd", "--cert", cert.certFile, "--key",
                                               cert.keyFile, "--authd-log",
                                               mAuthdLogPath});
   }
   process.stderrPath = mDir.File("nfc.stderr");
   // The process comes last because it is built from the finished argument list and stderr path.
   mProcess = std::make_unique<GzaTest::ServerProcess>(process);
}

// Members are destroyed in reverse order of declaration, so mProcess goes before mDir, the
// directory that holds its root and logs.
NfcServerSim::~NfcServerSim() = default;

std::vector<NfcServerEvent>
NfcServerSim::Events() const
{
   std::vector<NfcServerEvent> events;
   for (const std::string &line : GzaTest::ReadFileLines(mLogPath)) {
      events.push_back({GzaTest::JsonLineValue(line, "event"), GzaTest::JsonLineValue(line, "type"),
                        line});
   }
   return events;
}

std::vector<std::string>
NfcServerSim::AuthdLines() const
{
   std::vector<std::string> lines;
   for (const std::string &line : GzaTest::ReadFileLines(mAuthdLogPath)) {
      // Other events in the daemon's log are skipped; only the text of the "line" events is
      // returned.
      if (GzaTest::JsonLineValue(line, "event") == "line") {
         lines.push_back(GzaTest::JsonLineValue(line, "text"));
      }
   }
   return lines;
}

std::vector<std::string>
NfcServerSim::MessageTypes() const
{
   std::vector<std::string> types;
   for (const NfcServerEvent &e : Events()) {
      if (e.event == "msg") {
         types.push_back(e.type);
      }
   }
   return types;
}

bool
NfcServerSim::WaitForMessage(const std::string &type) const
{
   // Polls up to 500 times with 10 ms between tries, so about five seconds plus the time spent
   // reading the log. A message logged before the call also counts and ends the wait at once.
   for (int i = 0; i < 500; i++) {
      for (const std::string &t : MessageTypes()) {
         if (t == type) {
            return true;
         }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

std::vector<std::string>
NfcServerSim::Frames(const std::string &type) const
{
   std::vector<std::string> frames;
   for (const NfcServerEvent &e : Events()) {
      // An empty type matches frames of every type.
      if (e.event == "frame" && (type.empty() || e.type == type)) {
         frames.push_back(e.line);
      }
   }
   return frames;
}

bool
NfcServerSim::WaitForFrames(const std::string &type, size_t count) const
{
   for (int i = 0; i < 500; i++) {
      // The count covers the whole log, not just frames that arrive after the call: to wait for
      // one more frame after two have been logged, pass 3.
      if (Frames(type).size() >= count) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

void
NfcServerSim::WriteFile(const std::string &name, const std::string &bytes) const
{
   GzaTest::WriteFileText(mRoot + "/" + name, bytes);
}

std::string
NfcServerSim::ReadFile(const std::string &name) const
{
   return GzaTest::ReadFileText(mRoot + "/" + name);
}

} // namespace NfcTest
