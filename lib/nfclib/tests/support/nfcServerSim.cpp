/*
 * Test NFC server process.
 */
#include "nfcServerSim.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tools/testsupport/test_certificate.h"

namespace NfcTest {

namespace {

void
WriteText(const std::string &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary);
   out << text;
}

} // namespace

std::string
JsonValue(const std::string &line, const std::string &key)
{
   std::string marker = "\"" + key + "\": ";
   size_t at = line.find(marker);
   if (at == std::string::npos) {
      return "";
   }
   at += marker.size();
   if (line[at] != '"') {
      size_t end = line.find_first_of(",}", at);
      return line.substr(at, end - at);
   }
   std::string value;
   for (size_t i = at + 1; i < line.size() && line[i] != '"'; i++) {
      if (line[i] == '\\' && i + 1 < line.size()) {
         i++;
      }
      value += line[i];
   }
   return value;
}

NfcServerSim::NfcServerSim(const NfcServerOptions &options)
{
   mRoot = mDir.File("root");
   GzaTest::RunCommand({"mkdir", "-p", mRoot});
   std::string script = mDir.File("script.json");
   WriteText(script, options.scriptJson);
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
   mProcess = std::make_unique<GzaTest::ServerProcess>(process);
}

NfcServerSim::~NfcServerSim() = default;

std::vector<NfcServerEvent>
NfcServerSim::Events() const
{
   std::vector<NfcServerEvent> events;
   std::istringstream in(GzaTest::ReadFileText(mLogPath));
   std::string line;
   while (std::getline(in, line)) {
      events.push_back({JsonValue(line, "event"), JsonValue(line, "type"), line});
   }
   return events;
}

std::vector<std::string>
NfcServerSim::AuthdLines() const
{
   std::vector<std::string> lines;
   std::istringstream in(GzaTest::ReadFileText(mAuthdLogPath));
   std::string line;
   while (std::getline(in, line)) {
      if (JsonValue(line, "event") == "line") {
         lines.push_back(JsonValue(line, "text"));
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

void
NfcServerSim::WriteFile(const std::string &name, const std::string &bytes) const
{
   WriteText(mRoot + "/" + name, bytes);
}

std::string
NfcServerSim::ReadFile(const std::string &name) const
{
   return GzaTest::ReadFileText(mRoot + "/" + name);
}

} // namespace NfcTest
