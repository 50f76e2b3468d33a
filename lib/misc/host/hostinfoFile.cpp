/*
 * Helpers of the host information modules that read files (with File_ReadSmall): where the
 * files are, and their trimmed text.
 */
#include "misc/host/hostinfoFile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

extern "C" const char *
HostinfoPathFromEnv(const char *variable, const char *fallback)
{
   const char *value = getenv(variable);

   return value != nullptr && value[0] != '\0' ? value : fallback;
}

extern "C" void
HostinfoTrimTrailingSpace(char *text)
{
   size_t n = strlen(text);

   while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) {
      text[--n] = '\0';
   }
}
