/*
 * The text of a registry key's values file, as any program with write access may leave it.
 * The parser must keep every line (a value or the text as it stood), number the malformed
 * ones in order, and what it reads must write and read back to the same lines. The same text
 * as a key's file then answers queries of each value, with no room, too little room and
 * enough, as the registry calls promise.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzzScratch.h"
#include "misc/host/win32uRegistry.h"
#include "misc/host/win32uRegistryValues.h"
#include "pendrix/captureSink.h"

namespace {

bool
SameLines(const std::vector<Win32URegValueLine> &a, const std::vector<Win32URegValueLine> &b)
{
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      if (a[i].isValue != b[i].isValue) {
         return false;
      }
      if (a[i].isValue ? a[i].value.name != b[i].value.name || a[i].value.type != b[i].value.type ||
                            a[i].value.data != b[i].value.data
                       : a[i].text != b[i].text) {
         return false;
      }
   }
   return true;
}

/* A registry root of the process, with the key HKLM/Fuzz whose values file the input is. */
const std::string &
KeyDirectory()
{
   static std::string directory = [] {
      setenv("GZA_REGISTRY_ROOT", FuzzScratchDirectory().c_str(), 1);
      std::string key = FuzzScratchDirectory() + "/HKLM/Fuzz";
      std::filesystem::create_directories(key);
      return key;
   }();
   return directory;
}

void
QueryEveryValue(const std::vector<Win32URegValueLine> &lines)
{
   HKEY key = nullptr;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Fuzz", 0, KEY_READ, &key) != 0) {
      abort();
   }
   for (const Win32URegValueLine &line : lines) {
      if (!line.isValue || line.value.name.find('\0') != std::string::npos) {
         continue;
      }
      const char *name = line.value.name.c_str();
      uint32_t type = 0;
      uint32_t bound = 0;
      uint32_t rc = Win32U_RegQueryValueEx(key, name, nullptr, &type, nullptr, &bound);
      if (rc != 0) {
         continue; /* an earlier line of the same name answers, or the data cannot be given */
      }
      for (uint32_t room : {uint32_t{0}, bound / 2, bound + 1}) {
         std::vector<uint8_t> buffer(room > 0 ? room : 1);
         uint32_t size = room;
         rc = Win32U_RegQueryValueEx(key, name, nullptr, &type, buffer.data(), &size);
         if (rc == 0 && size > room) {
            abort();
         }
      }
   }
   Win32U_RegCloseKey(key);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 65536) {
      return 0;
   }
   Pendrix::Service::ScopedLogCapture quiet; /* the log lines of bad input, dropped */
   std::string text(reinterpret_cast<const char *>(data), size);
   std::vector<unsigned> malformed;
   std::vector<Win32URegValueLine> lines = Win32URegValuesParse(text, &malformed);
   for (size_t i = 0; i < malformed.size(); i++) {
      if (malformed[i] == 0 || malformed[i] > lines.size() ||
          (i > 0 && malformed[i] <= malformed[i - 1]) || lines[malformed[i] - 1].isValue) {
         abort();
      }
   }

   std::string written = Win32URegValuesFormat(lines);
   std::vector<unsigned> malformedAgain;
   std::vector<Win32URegValueLine> again = Win32URegValuesParse(written, &malformedAgain);
   if (!SameLines(lines, again) || Win32URegValuesFormat(again) != written) {
      abort();
   }

   std::ofstream(KeyDirectory() + "/.values", std::ios::binary | std::ios::trunc) << text;
   QueryEveryValue(lines);
   return 0;
}
