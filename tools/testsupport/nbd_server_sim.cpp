/*
 * Runs the NBD server script as a child process on a temporary directory and turns its JSON log
 * into short request strings. The constructor writes the fault script first and then starts the
 * server. That directory is also the served root, so test files share it with script.json and
 * requests.log and must not take those names.
 */
#include "tools/testsupport/nbd_server_sim.h"

#include "tools/testsupport/json_line.h"

namespace GzaTest {

NbdServerSim::NbdServerSim(const std::string &scriptJson)
{
   WriteFileText(mDir.File("script.json"), scriptJson);
   ServerProcessOptions process;
   process.argv = {"python3", SourcePath("tools/hostsim/nbdserver.py"), "--root", mDir.Path(),
                   "--script", mDir.File("script.json"), "--log", mDir.File("requests.log")};
   process.environment = {"PYTHONDONTWRITEBYTECODE=1"};
   mProcess = std::make_unique<ServerProcess>(process);
}

NbdServerSim::~NbdServerSim() = default;

void
NbdServerSim::WriteFile(const std::string &name, const std::string &bytes) const
{
   WriteFileText(mDir.File(name), bytes);
}

std::string
NbdServerSim::ReadFile(const std::string &name) const
{
   return ReadFileText(mDir.File(name));
}

std::vector<std::string>
NbdServerSim::Requests() const
{
   std::vector<std::string> requests;
   // The log is read anew on each call, and a field that a record lacks becomes an empty string.
   for (const std::string &line : ReadFileLines(mDir.File("requests.log"))) {
      std::string type = JsonLineValue(line, "type");
      requests.push_back(type == "open" ? "open " + JsonLineValue(line, "path")
                                        : type + " " + JsonLineValue(line, "offset") + " " +
                                             JsonLineValue(line, "count"));
   }
   return requests;
}

} // namespace GzaTest
