/*
 * Test NFC server process: see nfc_server_sim.h.
 */
#include "tools/testsupport/nfc_server_sim.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "tools/testsupport/test_certificate.h"

namespace GzaTest {

NfcServerSim::NfcServerSim(const NfcServerOptions &options)
{
   // The script and the logs stay in mDir beside the default root, so they are not among the files
   // served from it. A root given in the options is not removed by this object unless it lies in
   // mDir.
   mRoot = options.root.empty() ? mDir.File("root") : options.root;
   // -p accepts a directory that already exists, as a shared root does.
   RunCommand({"mkdir", "-p", mRoot});
   std::string script = mDir.File("script.json");
   WriteFileText(script, options.scriptJson);
   mLogPath = mDir.File("nfc.log");
   ServerProcessOptions process;
   process.argv = {"python3", SourcePath("tools/hostsim/nfcserver.py"), "--version",
                   std::to_string(options.version), "--root", mRoot, "--script", script,
                   "--log", mLogPath};
   // Without the daemon, mSha1 and mAuthdLogPath stay empty, and the queries on the daemon's log
   // return empty lists.
   if (options.authd) {
      TestCertificate cert = MakeTestCertificate(mDir.Path(), {"IP:127.0.0.1"}, "nfc");
      mSha1 = cert.sha1Thumbprint;
      mAuthdLogPath = mDir.File("authd.log");
      std::string authdScript = mDir.File("authd.json");
      WriteFileText(authdScript, options.authdScriptJson);
      process.argv.insert(process.argv.end(), {"--authd", "--cert", cert.certFile, "--key",
                                               cert.keyFile, "--authd-log", mAuthdLogPath,
                                               "--authd-script", authdScript});
   }
   process.stderrPath = mDir.File("nfc.stderr");
   // The input files must be complete by now: the server may read them as soon as it starts, and
   // the constructor returns only when it has reported its port.
   mProcess = std::make_unique<ServerProcess>(process);
}

NfcServerSim::~NfcServerSim() = default;

std::vector<NfcServerEvent>
NfcServerSim::Events() const
{
   std::vector<NfcServerEvent> events;
   for (const std::string &line : ReadFileLines(mLogPath)) {
      events.push_back({JsonLineValue(line, "event"), JsonLineValue(line, "type"), line});
   }
   return events;
}

std::vector<std::string>
NfcServerSim::AuthdValues(const std::string &event, const std::string &key) const
{
   std::vector<std::string> values;
   for (const std::string &line : ReadFileLines(mAuthdLogPath)) {
      if (JsonLineValue(line, "event") == event) {
         values.push_back(JsonLineValue(line, key));
      }
   }
   return values;
}

std::vector<std::string>
NfcServerSim::AuthdLines() const
{
   return AuthdValues("line", "text");
}

size_t
NfcServerSim::DaemonConnections() const
{
   // Each matching record adds one value, whatever that value is, so the size is the number of
   // connect events.
   return AuthdValues("connect", "event").size();
}

std::vector<std::string>
NfcServerSim::Handovers() const
{
   return AuthdValues("handover", "service");
}

std::vector<std::string>
NfcServerSim::MessageTypes() const
{
   std::vector<std::string> types;
   for (const NfcServerEvent &e : Events()) {
      // The log also holds other events, such as frames, whose type must not count as a message.
      if (e.event == "msg") {
         types.push_back(e.type);
      }
   }
   return types;
}

bool
NfcServerSim::WaitForMessage(const std::string &type) const
{
   // 500 rounds with pauses of 10 ms give about 5 seconds, plus the time to read the log. The
   // whole log is searched each round, so a message from before the call counts too.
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
      // count is the total since the log began, not the number of new frames: with 2 logged
      // already, waiting for 3 needs one more.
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
   WriteFileText(mRoot + "/" + name, bytes);
}

std::string
NfcServerSim::ReadFile(const std::string &name) const
{
   return ReadFileText(mRoot + "/" + name);
}

} // namespace GzaTest
