/*
 * The hooks of fileHooks.h: atomic pointers, so that an installation from another thread is
 * seen whole.
 */
#include "file/fileHooks.h"

#include <atomic>

namespace {

std::atomic<FileMessageFn> gMessageHook{nullptr};
std::atomic<FileTmpDirPreferenceFn> gTmpDirHook{nullptr};
std::atomic<const FileHostHooks *> gHostHooks{nullptr};

void NoMachineId(uint32_t *hostNameHash, uint64_t *hardwareId)
{
   *hostNameHash = 0;
   *hardwareId = 0;
}

char *NoString(void)
{
   return nullptr;
}

char *NoModulePath(uint32_t)
{
   return nullptr;
}

int AnyProcessAlive(int)
{
   // Unknown rather than dead, so that without a host no recorded process is taken to have ended.
   return FILE_PROCESS_UNKNOWN;
}

// Stands in while no table is installed, so callers can call through its members without checking
// for null. The order must follow the fields of FileHostHooks.
const FileHostHooks kNoHost = {NoMachineId, NoString, NoModulePath, AnyProcessAlive};

} // namespace

extern "C" {

void File_SetMessageHook(FileMessageFn hook)
{
   gMessageHook.store(hook, std::memory_order_release);
}

void File_SetTmpDirPreferenceHook(FileTmpDirPreferenceFn hook)
{
   gTmpDirHook.store(hook, std::memory_order_release);
}

void File_SetHostHooks(const FileHostHooks *hooks)
{
   // Only the pointer is kept, so the table must outlive its use here. The release store pairs
   // with the acquire load in FileGetHostHooks: a thread that sees the pointer also sees the
   // filled table.
   gHostHooks.store(hooks, std::memory_order_release);
}

void FileAppendMessage(const char *idFmt, ...)
{
   // Loaded once for both the check and the call, since another thread may clear the hook in
   // between.
   FileMessageFn hook = gMessageHook.load(std::memory_order_acquire);
   if (hook == nullptr) {
      return;
   }
   va_list args;
   va_start(args, idFmt);
   hook(idFmt, args);
   va_end(args);
}

char *FileTmpDirPreference(void)
{
   FileTmpDirPreferenceFn hook = gTmpDirHook.load(std::memory_order_acquire);
   return hook != nullptr ? hook() : nullptr;
}

const FileHostHooks *FileGetHostHooks(void)
{
   const FileHostHooks *hooks = gHostHooks.load(std::memory_order_acquire);
   return hooks != nullptr ? hooks : &kNoHost;
}

} // extern "C"
