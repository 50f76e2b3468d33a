/*
 * The backup state file: one "disk" line per disk, tab-separated, comments after '#'.
 */
#include "backupState.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace Backup {

namespace {

const char kStateFileName[] = "backup-state";
const char kHeader[] = "# grixzyl-backup state";

// Empty fields are kept, so "a", two tabs and "b" give three fields and a trailing tab gives an
// empty last one. That lets LoadState count fields exactly.
std::vector<std::string> SplitTabs(const std::string &line)
{
   std::vector<std::string> fields;
   size_t begin = 0;
   for (;;) {
      size_t tab = line.find('\t', begin);
      fields.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos
                                                                   : tab - begin));
      if (tab == std::string::npos) {
         return fields;
      }
      begin = tab + 1;
   }
}

bool ParseGeneration(const std::string &text, uint32_t *generation)
{
   // Nine digits at most, so the largest value, 999999999, fits 32 bits and the conversion cannot
   // overflow. Signs and spaces are refused because strtoul would accept them.
   if (text.empty() || text.size() > 9 ||
       text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   *generation = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
   return *generation > 0;
}

std::mutex gUpdateLock;

/* The path as stored: relative to outputDir when it lies inside it. */
std::string StoredPath(const std::string &path, const std::string &outputDir)
{
   // The slash keeps a sibling apart: "/out2/a" does not lie inside "/out".
   const std::string prefix = outputDir + "/";
   return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

/* The path in memory: absolute, a relative one taken from outputDir. */
std::string LoadedPath(const std::string &stored, const std::string &outputDir)
{
   const std::filesystem::path path(stored);
   // With "/out" as outputDir, "vm/a.tvdk" becomes "/out/vm/a.tvdk".
   return path.is_absolute() ? stored : (outputDir / path).lexically_normal().string();
}

} // namespace

std::string StateFilePath(const std::string &dir)
{
   return (std::filesystem::path(dir) / kStateFileName).string();
}

bool IsStorableText(const std::string &text)
{
   // SaveState writes texts unescaped: a tab would add a field and a line feed would split the
   // record, and the next load would call the line malformed.
   return text.find_first_of("\t\r\n") == std::string::npos;
}

bool LoadState(const std::string &dir, const std::string &outputDir, BackupState *state,
               std::string *error)
{
   // Whatever the caller's map held is dropped, even when the load then fails.
   state->clear();
   const std::string path = StateFilePath(dir);
   std::error_code ec;
   if (!std::filesystem::exists(path, ec)) {
      return true;
   }
   std::ifstream in(path);
   if (!in) {
      *error = "cannot read the state file " + path;
      return false;
   }
   std::string line;
   for (unsigned number = 1; std::getline(in, line); number++) {
      if (line.empty() || line[0] == '#') {
         continue;
      }
      std::vector<std::string> fields = SplitTabs(line);
      DiskState disk;
      // The number of fields is tested first, so the indexes after it are in range. If a disk has
      // two lines, the later one wins.
      if (fields.size() != 5 || fields[0] != "disk" || fields[1].empty() ||
          fields[2].empty() || fields[3].empty() ||
          !ParseGeneration(fields[4], &disk.generation)) {
         *error = path + ":" + std::to_string(number) + ": malformed line";
         return false;
      }
      disk.changeId = fields[2];
      disk.localPath = LoadedPath(fields[3], outputDir);
      (*state)[fields[1]] = disk;
   }
   // getline stops at the end of the file and on a read error alike; bad() tells the error apart,
   // so a partly read state is not taken for a whole one.
   if (in.bad()) {
      *error = "cannot read the state file " + path;
      return false;
   }
   return true;
}

bool SaveState(const std::string &dir, const std::string &outputDir, const BackupState &state,
               std::string *error)
{
   const std::string path = StateFilePath(dir);
   // Beside the real file, so the rename stays within one directory.
   const std::string temporary = path + ".new";
   {
      std::ofstream out(temporary, std::ios::trunc);
      out << kHeader << "\n";
      for (const auto &[diskPath, disk] : state) {
         out << "disk\t" << diskPath << "\t" << disk.changeId << "\t"
             << StoredPath(disk.localPath, outputDir) << "\t" << disk.generation << "\n";
      }
      // Pushes out buffered text so that a full disk shows in the test below, before the old state
      // is replaced. The stream closes at the end of the block, ahead of the rename.
      out.flush();
      if (!out) {
         *error = "cannot write the state file " + temporary;
         return false;
      }
   }
   std::error_code ec;
   std::filesystem::rename(temporary, path, ec);
   if (ec) {
      *error = "cannot replace the state file " + path + ": " + ec.message();
      return false;
   }
   return true;
}

bool UpdateState(const std::string &dir, const std::string &outputDir,
                 const std::string &diskPath, const DiskState &disk, std::string *error)
{
   // Held from the load to the save. Otherwise two threads could load the same state, and the
   // second save would drop the first one's record.
   std::lock_guard<std::mutex> guard(gUpdateLock);
   BackupState state;
   if (!LoadState(dir, outputDir, &state, error)) {
      return false;
   }
   state[diskPath] = disk;
   return SaveState(dir, outputDir, state, error);
}

} // namespace Backup
