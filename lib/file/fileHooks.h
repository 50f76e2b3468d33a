/*
 * What the file library needs from the layers above it, installed by them: the message list of
 * the application (lib/user), the preferred temporary directory (lib/user) and the identity of
 * the host and of processes that lock files record (lib/misc/host).
 *
 * Until a hook is installed the file library does without: no message is kept, no preference
 * is consulted, the machine is identified as 0-0 without a host UUID, executables have no path
 * and every recorded process counts as alive.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {
/* Appends a message ("@&!*@*@(id)text" format) to the application's message list. */
typedef void (*FileMessageFn)(const char *idFmt, va_list args);
void File_SetMessageHook(FileMessageFn hook);

/* The preferred base of temporary directories as a new string, or NULL. */
typedef char *(*FileTmpDirPreferenceFn)(void);
void File_SetTmpDirPreferenceHook(FileTmpDirPreferenceFn hook);

/* The host's identity and its process queries, as lock files record and check them. */
struct FileHostHooks {
   void (*machineId)(uint32_t *hostNameHash, uint64_t *hardwareId);
   char *(*hostUuid)(void);               /* a new string, or NULL */
   char *(*modulePath)(uint32_t which);   /* a new string, or NULL */
   int (*processExistence)(int pid);      /* a FileProcessExistence */
};
enum FileProcessExistence {
   FILE_PROCESS_DEAD = 0,
   FILE_PROCESS_ALIVE = 1,
   FILE_PROCESS_UNKNOWN = 2,
};
void File_SetHostHooks(const FileHostHooks *hooks);

/* For the file library itself: the calls through the hooks. */
void FileAppendMessage(const char *idFmt, ...);
char *FileTmpDirPreference(void);
const FileHostHooks *FileGetHostHooks(void);
}
