/*
 * Processes and modules: whether a process exists, and which file a piece of mapped code
 * came from.
 *
 * Both are answered from /proc. A process exists while /proc/<pid> does, except as a zombie:
 * it has ended and only waits for its parent to collect the exit status, which is what the
 * exit code "still active" test tells on other systems. Modules are found in the process's
 * own memory map (/proc/self/maps), which names the file behind every mapping: asking it
 * neither loads nor pins the module.
 */
#include "file/small/fileSmall.h"
#include "misc/host/hostinfo.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/auxv.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/host/hostinfoFile.h"
#include "misc/text/err.h"
#include "platform/platformError.h"

namespace {

/* A memory map of a large process runs to a few hundred kilobytes. */
const size_t maxMapsBytes = 64u << 20;

/*
 * The path of the file mapped at the address, from the text of a memory map; NULL when the
 * address is in no file mapping.
 */
char *
MappedFileOfAddress(const char *maps, uintptr_t address)
{
   for (const char *line = maps; *line != '\0';) {
      const char *end = strchr(line, '\n');
      size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
      uintptr_t start;
      uintptr_t stop;

      if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &start, &stop) == 2 && address >= start &&
          address < stop) {
         const char *path = static_cast<const char *>(memchr(line, '/', length));
         if (path == nullptr) {
            return nullptr;  // anonymous memory, the stack, [vdso] ...
         }
         size_t pathLength = length - static_cast<size_t>(path - line);
         static const char deleted[] = " (deleted)";
         if (pathLength > sizeof deleted - 1 &&
             memcmp(path + pathLength - (sizeof deleted - 1), deleted, sizeof deleted - 1) == 0) {
            pathLength -= sizeof deleted - 1;
         }
         return Mem_StrndupOrPanic(path, pathLength);
      }
      line += length;
      if (*line == '\n') {
         line++;
      }
   }
   return nullptr;
}

} // namespace

extern "C" int
Hostinfo_QueryProcessExistence(int pid)
{
   static const char fn[] = "Hostinfo_QueryProcessExistence";
   char path[64];
   uint8_t *data;
   size_t length;

   if (pid <= 0) {
      return HOSTINFO_PROCESS_QUERY_DEAD;
   }
   snprintf(path, sizeof path, "/proc/%d/stat", pid);
   uint32_t error = File_ReadSmall(path, 4096, &data, &length);
   if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
       error == ERROR_INVALID_PARAMETER /* gone while being read */) {
      return HOSTINFO_PROCESS_QUERY_DEAD;
   }
   if (error != 0) {
      Log("%s: could not obtain exit code for %u: %s\n", fn, static_cast<unsigned>(pid),
          Err_ErrorString(error));
      return HOSTINFO_PROCESS_QUERY_UNKNOWN;
   }

   /* "pid (command) S ...": the state follows the last ")", the command may hold anything. */
   const char *text = reinterpret_cast<const char *>(data);
   const char *close = strrchr(text, ')');
   int answer = HOSTINFO_PROCESS_QUERY_UNKNOWN;
   if (close != nullptr && close[1] == ' ' && close[2] != '\0') {
      char state = close[2];
      answer = state == 'Z' || state == 'X' ? HOSTINFO_PROCESS_QUERY_DEAD
                                             : HOSTINFO_PROCESS_QUERY_ALIVE;
   } else {
      Log("%s: could not obtain exit code for %u: %s\n", fn, static_cast<unsigned>(pid),
          "unreadable process status");
   }
   Mem_Free(data);
   return answer;
}

extern "C" char *
Hostinfo_GetModulePathOfAddress(const void *address)
{
   uint8_t *maps;
   size_t length;

   if (File_ReadSmall("/proc/self/maps", maxMapsBytes, &maps, &length) != 0) {
      return nullptr;
   }
   char *path = MappedFileOfAddress(reinterpret_cast<const char *>(maps),
                                    reinterpret_cast<uintptr_t>(address));
   Mem_Free(maps);
   return path;
}

extern "C" char *
Hostinfo_GetModulePath(uint32_t which)
{
   if (which != 0 && which != 1) {
      Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return nullptr;
   }
   /* The entry point of the program lies in the executable's own mapping. */
   return Hostinfo_GetModulePathOfAddress(reinterpret_cast<const void *>(getauxval(AT_ENTRY)));
}
