/*
 * The parts of extent lines that flat extents and the kravo family share, and the least form
 * of the flat create path: nothing is created yet, so every create through the "flat" and
 * "kravo" tables is refused before a file is touched.
 */
#include "ruvedod/flatCommon.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/utilMem.h"
#include "ruvedod/hostDisk.h"

namespace {

// Builds and takes apart the text by which an extent line names its file. FlatLineName shortens a
// path that lies in the descriptor's directory and then quotes or escapes it, and
// FlatComposeFilePart adds the offset and, for a drive, its identity. FlatEscapeWord and
// FlatUnescapeWord are inverses, so the characters tested here, the escape sign among them,
// survive being written and read back.
bool NeedsEscape(char c)
{
   return c == '|' || c == '\n' || c == '"' || c == ' ' || c == '\t';
}

int HexValue(char c)
{
   if (c >= '0' && c <= '9') return c - '0';
   if (c >= 'A' && c <= 'F') return c - 'A' + 10;
   if (c >= 'a' && c <= 'f') return c - 'a' + 10;
   return -1;
}

/* The name without its directory when that directory is descriptorDir. */
std::string RelativeToDescriptor(const char *descriptorDir, const char *fileName)
{
   // Only the file's immediate directory counts: with "/vm" as descriptorDir, "/vm/a.bin" becomes
   // "a.bin" but "/vm/sub/a.bin" stays whole.
   std::string name = fileName;
   size_t slash = name.rfind('/');
   if (descriptorDir != nullptr && slash != std::string::npos &&
       name.compare(0, slash, descriptorDir) == 0 && strlen(descriptorDir) == slash) {
      return name.substr(slash + 1);
   }
   return name;
}

} // namespace

std::string FlatEscapeWord(const std::string &word)
{
   std::string out;
   for (char c : word) {
      if (NeedsEscape(c)) {
         // Exactly room for the bar, two digits and the NUL. The unsigned cast keeps a byte above
         // 127 to two digits; a space becomes "|20".
         char hex[4];
         snprintf(hex, sizeof hex, "|%02X", static_cast<unsigned char>(c));
         out += hex;
      } else {
         out += c;
      }
   }
   return out;
}

std::string FlatUnescapeWord(const std::string &word)
{
   std::string out;
   for (size_t i = 0; i < word.size(); i++) {
      int high = 0;
      int low = 0;
      // A bar without two hex digits after it is kept as it stands. Decoded text is not scanned
      // again, so "|7C20" gives "|20" and not a space.
      if (word[i] == '|' && i + 2 < word.size() && (high = HexValue(word[i + 1])) >= 0 &&
          (low = HexValue(word[i + 2])) >= 0) {
         out += static_cast<char>(high * 16 + low);
         i += 2;
      } else {
         out += word[i];
      }
   }
   return out;
}

std::string FlatLineName(const char *descriptorDir, const char *fileName)
{
   std::string name = RelativeToDescriptor(descriptorDir, fileName);
   // A line break inside quotes would split the extent line, so such a name is written escaped and
   // without quotes.
   if (name.find('\n') != std::string::npos) {
      return FlatEscapeWord(name);
   }
   std::string quoted;
   quoted.reserve(name.size() + 2);
   quoted.push_back('"');
   quoted.append(name);
   quoted.push_back('"');
   return quoted;
}

char *FlatComposeFilePart(const char *descriptorDir, const char *fileName, uint64_t offset,
                          const char *prefix, const char *suffix)
{
   std::string line = prefix;
   line += FlatLineName(descriptorDir, fileName);
   line.push_back(' ');
   line.append(std::to_string(offset));
   /* Only a drive can have an identity; asking for a file's would only log that it has none. */
   char *id = HostDisk_IsPhysicalDrivePath(fileName) ? HostDisk_DevicePathToUniqueID(fileName)
                                                     : nullptr;
   if (id != nullptr) {
      line.append(" partitionUUID ");
      line.append(FlatEscapeWord(id));
      Mem_Free(id);
   }
   line += suffix;
   // The caller frees the result. A file "a.bin" at offset 128 with the prefix "FLAT " gives FLAT
   // "a.bin" 128 and then the suffix.
   return Mem_StrdupOrPanic(line.c_str());
}

RuveDodError FlatCommonExtentCreate(ExtentCreateParam *, CryptoKeyedData *, uint64_t,
                                    RuveDodProgressRecord *, uint32_t)
{
   return RUVEDOD_NOTSUPPORTED;
}

RuveDodError FlatCommonComposeKravoExtentLine(ExtentCreateParam *param, const char *descriptorDir,
                                              char **line)
{
   // The backing file wins over the object name, and only a backing file is made relative to the
   // descriptor.
   const char *source = param->backingFile != nullptr ? param->backingFile : param->objectName;
   if (source == nullptr) {
      *line = nullptr;
      return RUVEDOD_INVAL;
   }
   std::string name = RelativeToDescriptor(param->backingFile != nullptr ? descriptorDir : nullptr,
                                           source);
   std::string text = param->type == EXTENT_TYPE_KRAVO ? "KRAVO \"" : "FLAT \"";
   text.append(name);
   text.push_back('"');
   // A KRAVO line ends after the name; only a FLAT line carries an offset.
   if (param->type != EXTENT_TYPE_KRAVO) {
      text.push_back(' ');
      text.append(std::to_string(param->backingFileOffset));
   }
   text.push_back('\n');
   *line = Mem_StrdupOrPanic(text.c_str());
   return RUVEDOD_SUCCESS;
}
