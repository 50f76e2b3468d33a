/*
 * Builds small disks as plain text and looks at the results from outside. WriteHandDisk assembles
 * the descriptor in memory, creates the flat files it names, and writes the text out last.
 * FileText, FileExists and Listing use ordinary file calls, while DDBValue goes through the
 * library and so needs it initialised.
 */
#include "handDisk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/utilMem.h"
#include "ruvedod/ops/ruveDodMisc.h"

namespace RuveDodTest {

std::string WriteHandDisk(const HandDisk &disk)
{
   // The slash stays in dir; a path without one gives npos + 1 = 0 and an empty dir, so extents
   // land in the current directory.
   const std::string dir = disk.path.substr(0, disk.path.rfind('/') + 1);
   std::ostringstream text;
   char ids[64];
   snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", disk.cid, disk.parentCID);
   text << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << ids << "createType=\""
        << disk.createType << "\"\n";
   if (!disk.parentHint.empty()) {
      text << "parentFileNameHint=\"" << disk.parentHint << "\"\n";
   }
   text << "\n# Extent description\n";
   for (const std::string &extent : disk.extents) {
      // The descriptor keeps the extent name as given; only the file access resolves it against
      // dir.
      const std::string file = extent[0] == '/' ? extent : dir + extent;
      if (!FileExists(file)) {
         // The temporary stream creates the file and closes it at once, then truncate extends it
         // to 8192 zero bytes. Files already there keep their contents.
         std::ofstream(file, std::ios::binary);
         EXPECT_EQ(0, truncate(file.c_str(), 16 * 512));
      }
      text << "RW 16 FLAT \"" << extent << "\" 0\n";
   }
   if (!disk.changeTrack.empty()) {
      text << "\n# Change Tracking File\nchangeTrackPath=\"" << disk.changeTrack << "\"\n";
   }
   text << "\n# The Disk Data Base \n#DDB\n\n";
   for (const auto &entry : disk.ddb) {
      text << "ddb." << entry.first << " = \"" << entry.second << "\"\n";
   }
   std::ofstream(disk.path, std::ios::binary | std::ios::trunc) << text.str();
   return disk.path;
}

std::string FileText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

bool FileExists(const std::string &path)
{
   // With lstat a symbolic link counts as existing even when its target does not.
   struct stat st = {};
   return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> Listing(const std::string &dir)
{
   std::set<std::string> names;
   DIR *d = opendir(dir.c_str());
   // A directory that cannot be opened skips the loop and gives an empty set.
   for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.insert(e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return names;
}

std::string DDBValue(const std::string &path, const char *key)
{
   DiskHandle handle = nullptr;
   if (RuveDod_Open(path.c_str(), RUVEDOD_OPEN_INFOONLY, nullptr, &handle) != RUVEDOD_SUCCESS) {
      return "<cannot open>";
   }
   char *value = nullptr;
   std::string answer = "<none>";
   if (RuveDodDBGet(handle, key, 0, &value) == RUVEDOD_SUCCESS && value != nullptr) {
      // The text is copied into answer before value is freed.
      answer = value;
   }
   Mem_Free(value);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   return answer;
}

} // namespace RuveDodTest
