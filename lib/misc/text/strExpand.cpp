/*
 * Util_ExpandString.
 *
 * The text is cut into chunks: a reference ("$" and the ASCII letters, digits and '_' after
 * it) or a run of other characters up to the next '$'. References are replaced by values and
 * the chunks are joined again. The number of chunks is bounded (100), which bounds the work an
 * outside text can ask for.
 *
 * Values come from the environment cache, so the pointers are stable and nothing is copied
 * until the join. The join grows a buffer that reports exhaustion instead of stopping the
 * process, so an oversized expansion fails the call, not the process.
 */
#include "misc/text/strExpand.h"

#include <cstring>

#include <strings.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/dynbuf.h"
#include "misc/text/envCache.h"
#include "string/strutil.h"
#include "misc/win32/userName.h"
#include "misc/win32/win32u.h"
#include "platform/platformSyscall.h"
#include "string/str.h"

namespace {

constexpr const char kFn[] = "Util_ExpandString";
constexpr size_t kMaxChunks = 100;

struct Chunk {
   const char *start;
   size_t length;
};

bool
IsNameCharacter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_';
}

/* Splits text into chunks; false when there are more than kMaxChunks. */
bool
SplitChunks(const char *text, Chunk *chunks, size_t *count)
{
   size_t n = 0;
   for (const char *p = text; *p != '\0';) {
      const char *start = p;
      if (*p == '$') {
         for (p++; IsNameCharacter(*p); p++) {
         }
      } else {
         for (; *p != '\0' && *p != '$'; p++) {
         }
      }
      if (n == kMaxChunks) {
         return false;
      }
      chunks[n].start = start;
      chunks[n].length = static_cast<size_t>(p - start);
      n++;
   }
   *count = n;
   return true;
}

/* The home directory as a new string, or NULL: $HOME as a shell takes it, else the user's. */
char *
HomeDirectory()
{
   const char *fromEnvironment = Util_GetEnv("HOME");
   if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
      return Mem_StrdupOrPanic(fromEnvironment);
   }
   char *home = nullptr;
   if (Win32U_SHGetFolderPath(nullptr, CSIDL_PROFILE, nullptr, 0, &home) != S_OK) {
      Mem_Free(home);
      return nullptr;
   }
   return home;
}

/* Appends the expansion of one "$" reference. False when the buffer cannot grow. */
bool
AppendReference(ByteBuffer *out, const Chunk &chunk, const char *text)
{
   char *name = Mem_StrndupOrPanic(chunk.start + 1, chunk.length - 1);
   bool ok;
   const char *value = Util_GetEnv(name);
   if (value != nullptr) {
      ok = ByteBuffer_Append(out, value, strlen(value));
   } else if (strcasecmp(name, "PID") == 0) {
      char pid[16];
      int length = Str_PrintfOrPanic(pid, sizeof pid, "%d", Platform_Getpid());
      ok = ByteBuffer_Append(out, pid, static_cast<uint64_t>(length));
   } else if (strcasecmp(name, "USER") == 0) {
      char *user = Util_GetUserName();
      ok = ByteBuffer_Append(out, user, strlen(user));
      Mem_Free(user);
   } else {
      Log("Environment variable '%s' not defined in '%s'.\n", name, text);
      ok = ByteBuffer_Append(out, chunk.start, chunk.length);
   }
   Mem_Free(name);
   if (!ok) {
      Log("%s: Cannot allocate memory to expand $ in \"%s\".\n", kFn, text);
   }
   return ok;
}

/* Appends a chunk that is not a reference; a leading "~" or "~/" becomes the home directory. */
bool
AppendText(ByteBuffer *out, const Chunk &chunk, bool first)
{
   bool ok;
   char *home = nullptr;
   if (first && chunk.start[0] == '~' && (chunk.start[1] == '\0' || chunk.start[1] == '/') &&
       (home = HomeDirectory()) != nullptr) {
      ok = ByteBuffer_Append(out, home, strlen(home)) &&
           ByteBuffer_Append(out, chunk.start + 1, chunk.length - 1);
      Mem_Free(home);
   } else {
      ok = ByteBuffer_Append(out, chunk.start, chunk.length);
   }
   return ok;
}

} // namespace

extern "C" char *
Util_ExpandString(const char *text)
{
   if (text[0] != '~' && strchr(text, '$') == nullptr) {
      return Mem_StrdupOrPanic(text);
   }

   Chunk chunks[kMaxChunks];
   size_t count = 0;
   if (!SplitChunks(text, chunks, &count)) {
      Log("%s: Filename \"%s\" has too many chunks.\n", kFn, text);
      return nullptr;
   }

   ByteBuffer out;
   ByteBuffer_Init(&out);
   bool ok = true;
   for (size_t i = 0; ok && i < count; i++) {
      const Chunk &chunk = chunks[i];
      if (chunk.start[0] == '$' && chunk.length > 1) {
         if (!AppendReference(&out, chunk, text)) {
            ByteBuffer_Destroy(&out);
            return nullptr;
         }
      } else {
         ok = AppendText(&out, chunk, i == 0);
      }
   }
   if (!ok || !ByteBuffer_Append(&out, "", 1)) {
      ByteBuffer_Destroy(&out);
      Log("%s: Cannot allocate memory for the expansion of \"%s\".\n", kFn, text);
      return nullptr;
   }
   return static_cast<char *>(ByteBuffer_Detach(&out));
}
