/*
 * Disks written by hand for the tests of whole-disk operations: a text descriptor over flat
 * files, with the parent fields and DDB entries a test asks for, and readers of what the
 * library wrote back.
 */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ruveDod.h"

namespace RuveDodTest {

struct HandDisk {
   std::string path;              /* the descriptor */
   uint32_t cid = 0x1000;
   uint32_t parentCID = 0xFFFFFFFF;
   std::string createType = "custom";
   std::string parentHint;        /* parentFileNameHint; none when empty */
   std::vector<std::string> extents = {}; /* flat files beside the descriptor, 16 sectors each */
   std::vector<std::pair<std::string, std::string>> ddb; /* without the "ddb." prefix */
   std::string changeTrack;       /* changeTrackPath; none when empty */
};

/* Writes the flat files (when missing) and the descriptor; the descriptor path. */
std::string WriteHandDisk(const HandDisk &disk);
/* The whole file, or "" when it cannot be read. */
std::string FileText(const std::string &path);
bool FileExists(const std::string &path);
/* The names in the directory, without "." and "..". */
std::set<std::string> Listing(const std::string &dir);
/* A DDB value of the disk's top link read through an info-only open; "<none>" when absent. */
std::string DDBValue(const std::string &path, const char *key);

} // namespace RuveDodTest
