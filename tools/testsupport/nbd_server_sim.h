/*
 * The NBD test server (tools/hostsim/nbdserver.py) run as a child process, serving the files
 * of a fresh directory, with its log of requests:
 *
 *    GzaTest::NbdServerSim server(R"({"faults": [{"on": "read", "nth": 1, "kind": "zero"}]})");
 *    server.WriteFile("disk", std::string(1 << 20, 'x'));
 *    ... "disk@127.0.0.1:" + std::to_string(server.Port()) ...
 *    server.Requests()   // {"open disk", "read 0 10240", ...}
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/server_process.h"

namespace GzaTest {

class NbdServerSim {
public:
   explicit NbdServerSim(const std::string &scriptJson = "{}");
   ~NbdServerSim();

   int Port() const { return mProcess->Port(); }
   const std::string &Root() const { return mDir.Path(); }
   void WriteFile(const std::string &name, const std::string &bytes) const;
   std::string ReadFile(const std::string &name) const;
   /* The requests received so far: "open PATH", "read OFFSET COUNT", "write OFFSET COUNT". */
   std::vector<std::string> Requests() const;

private:
   TempDir mDir;
   std::unique_ptr<ServerProcess> mProcess;
};

} // namespace GzaTest
