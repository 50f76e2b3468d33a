/*
 * The host's identity and process queries for the lock files of the file library, which sits
 * below this one and reaches them through its hooks.
 */
#include "misc/host/hostinfo.h"

#include "file/fileHooks.h"
#include "misc/host/uuidHost.h"

namespace {

int ProcessExistence(int pid)
{
   switch (Hostinfo_QueryProcessExistence(pid)) {
   case HOSTINFO_PROCESS_QUERY_DEAD:
      return FILE_PROCESS_DEAD;
   case HOSTINFO_PROCESS_QUERY_ALIVE:
      return FILE_PROCESS_ALIVE;
   default:
      return FILE_PROCESS_UNKNOWN;
   }
}

const FileHostHooks kHostHooks = {Hostinfo_MachineID, UUID_GetHostUUID, Hostinfo_GetModulePath,
                                  ProcessExistence};

[[maybe_unused]] const bool gInstalled = (Hostinfo_InstallFileHooks(), true);

} // namespace

extern "C" void
Hostinfo_InstallFileHooks(void)
{
   File_SetHostHooks(&kHostHooks);
}
