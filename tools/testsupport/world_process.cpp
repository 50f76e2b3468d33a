/*
 * The test world for a test: see world_process.h.
 */
#include "tools/testsupport/world_process.h"

#include <sstream>
#include <stdexcept>

namespace GzaTest {

namespace {

std::string
Program(const std::string &relative)
{
   // GZA_BINARY_DIR is fixed when the test is compiled, so a program is taken from that build and
   // not looked up in PATH.
   return std::string(GZA_BINARY_DIR) + "/" + relative;
}

/* A value as world.env writes it: bare, or in single quotes with '\'' for a quote. */
std::string
Unquote(const std::string &text)
{
   // Text that doesn't start with a quote is bare and returned unchanged, including empty text.
   if (text.empty() || text[0] != '\'') {
      return text;
   }
   std::string out;
   for (size_t i = 1; i < text.size(); i++) {
      // The four-character escape has to be matched before single quotes are dropped, or its
      // quotes would vanish and its backslash would stay. For 'it'\''s' the match at index 3 adds
      // one quote, i moves on to the s, and the closing quote is skipped, giving it's.
      if (text.compare(i, 4, "'\\''") == 0) {
         out += '\'';
         i += 3;
      } else if (text[i] != '\'') {
         out += text[i];
      }
   }
   return out;
}

/* The first word of worldgen's "<value>  <path>" line of a mode; the disk library logs around it. */
std::string
WorldgenValue(const char *mode, const std::string &diskPath)
{
   CommandResult done = RunCommand({Program("tools/hostsim/world/worldgen"), mode, diskPath});
   const std::string tail = "  " + diskPath;
   std::istringstream lines(done.output);
   std::string line;
   // A failed run skips the search, so it ends in the same exception as a run without a matching
   // line, with the whole output as its text.
   while (done.exitCode == 0 && std::getline(lines, line)) {
      // The path has to end the line and the first space has to be where the tail starts, which
      // rules out log lines that merely end in the path. With the path /d/a.tvdk the tail has 11
      // characters, so the 13 characters of "42  /d/a.tvdk" leave the value 42.
      if (line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
          line.find(' ') == line.size() - tail.size()) {
         return line.substr(0, line.size() - tail.size());
      }
   }
   throw std::runtime_error(std::string("worldgen ") + mode + " " + diskPath + " failed: " +
                            done.output);
}

} // namespace

WorldProcess::WorldProcess(WorldOptions options)
{
   ServerProcessOptions server;
   server.argv = {"python3", SourcePath("tools/hostsim/world/run"), "--dir", mDir.File("world"),
                  "--build", GZA_BINARY_DIR, "--listening"};
   if (options.dropAfter != 0) {
      server.argv.push_back("--drop-after");
      server.argv.push_back(std::to_string(options.dropAfter));
   }
   // 2 is the default of WorldOptions, so the option is passed only when a test asks for another
   // size.
   if (options.thinGib != 2) {
      server.argv.push_back("--thin-gib");
      server.argv.push_back(std::to_string(options.thinGib));
   }
   server.stderrPath = mDir.File("run.err");
   server.readyTimeout = std::chrono::milliseconds(120000);
   mServer = std::make_unique<ServerProcess>(server);
   // The settings are read once, after the server has been started, and kept in mValues; later
   // changes to world.env are not seen.
   for (const std::string &line : ReadFileLines(mDir.File("world/world.env"))) {
      // Only the first equals sign separates name and value, so a value may contain more of them.
      // Lines without one are skipped.
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
         mValues[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
      }
   }
}

WorldProcess::~WorldProcess()
{
   mServer->Stop();
}

std::string
WorldProcess::Value(const std::string &name) const
{
   auto it = mValues.find(name);
   return it != mValues.end() ? it->second : "";
}

std::string
WorldProcess::DiskPath(const std::string &datastorePath) const
{
   /* "[ds1] vm/disk.tvdk" -> <dir>/world/datastores/ds1/vm/disk.tvdk */
   size_t close = datastorePath.find("] ");
   if (datastorePath.empty() || datastorePath[0] != '[' || close == std::string::npos) {
      return "";
   }
   // In "[ds1] vm/disk.tvdk" close is 4, so the name is the 3 characters from index 1, and the
   // path starts at index 6, past the bracket and the space.
   return mDir.File("world/datastores/") + datastorePath.substr(1, close - 1) + "/" +
          datastorePath.substr(close + 2);
}

void
WorldProcess::Generation2() const
{
   // Takes the world's directory, not one disk, and changes files there, so sums and allocated
   // sizes obtained earlier may no longer hold. Being const only means that no member changes.
   CommandResult done = RunCommand(
      {Program("tools/hostsim/world/worldgen"), "generation2", mDir.File("world")});
   if (done.exitCode != 0) {
      throw std::runtime_error("worldgen generation2 failed: " + done.output);
   }
}

std::string
WorldProcess::Sum(const std::string &diskPath) const
{
   return WorldgenValue("sum", diskPath);
}

uint64_t
WorldProcess::Allocated(const std::string &diskPath) const
{
   return std::stoull(WorldgenValue("allocated", diskPath));
}

} // namespace GzaTest
