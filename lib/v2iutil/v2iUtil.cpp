/*
 * The V2I adapter. The library names its images by 32-bit handles and may lose one while it
 * is open (its last result then says 6): the adapter keeps the path and password of the open
 * image, reopens it once and repeats the read. Its entry points are exported under names that
 * hold "::"; they are plain symbol names, resolved as they stand.
 */

#include "base/log.h"
#include "base/utilMem.h"
#include "unicode/unicodeBase.h"
#include "v2iutil/thirdPartyApi.h"
#include "v2iutil/thirdPartyUtil.h"

namespace {

// Opens, sizes, reads and closes V2I images by calling the library through entry points that Init
// resolves in the order of this list. The handle given to the caller is an allocated cell holding
// the library's 32-bit number, so a read that reopens the image can change the number while the
// caller's pointer stays the same. Open leaves the path and password in the state, Read uses them
// for the reopen, and Close and Exit both drop them through ForgetImage. One state therefore
// serves one open image at a time.
const char *const kEntryNames[V2I_ENTRY_COUNT] = {
   "V2iRuveDod::OpenImage",          "V2iRuveDod::CloseImage",
   "V2iRuveDod::GetImageProperties", "V2iRuveDod::ReadSectors",
   "V2iRuveDod::GetLastResult",      "V2iRuveDod::GetActiveStateList",
   "V2iRuveDod::ReadMbr",
};

// Both pointers are cleared after the wipe, so Exit can run after Close without freeing them
// twice.
void
ForgetImage(ThirdPartyUtilState *state)
{
   ThirdPartyUtilFreeWide(state->reopenPath);
   ThirdPartyUtilFreeWide(state->reopenPassword);
   state->reopenPath = nullptr;
   state->reopenPassword = nullptr;
}

uint32_t
V2iInit(ThirdPartyUtilState *state)
{
   return ThirdPartyUtilInitState(state, kV2iUtilLibraryName, kEntryNames, V2I_ENTRY_COUNT);
}

void
V2iExit(ThirdPartyUtilState *state)
{
   ForgetImage(state);
   ThirdPartyUtilUnload(state);
}

void *
V2iOpen(ThirdPartyUtilState *state, const char16_t *path, const char16_t *password)
{
   char16_t *canonical = ThirdPartyUtilCanonicalizePath(path);
   const char16_t *use = canonical != nullptr ? canonical : path;
   // The library reports failure as handle 0. Nothing in the state has changed by then, so a
   // failed open keeps no password.
   uint32_t handle = ThirdPartyUtilEntry<V2iOpenImageFn>(state, V2I_OPEN_IMAGE)(use, password);
   Log("Opened V2I image %S - handle %x\n", use, handle);
   if (handle == 0) {
      ThirdPartyUtilFreeWide(canonical);
      return nullptr;
   }
   // Texts kept from an earlier open are wiped first, or the new pointers would overwrite them and
   // leak a password.
   ForgetImage(state);
   // The copy has to be made before canonical is freed, because use may point into it.
   state->reopenPath = Unicode_DupUtf16(use);
   state->reopenPassword = Unicode_DupUtf16(password);
   ThirdPartyUtilFreeWide(canonical);
   auto *holder = static_cast<uint32_t *>(Mem_CallocOrPanic(1, sizeof(uint32_t)));
   *holder = handle;
   return holder;
}

bool
V2iClose(ThirdPartyUtilState *state, void *handle)
{
   auto *holder = static_cast<uint32_t *>(handle);
   Log("Closing V2I image %x\n", *holder);
   uint32_t result = ThirdPartyUtilEntry<V2iCloseImageFn>(state, V2I_CLOSE_IMAGE)(*holder);
   Log("Calling V2IClose image %x, result %x\n", *holder, result);
   Mem_Free(holder);
   ForgetImage(state);
   return true;
}

bool
V2iGetSize(ThirdPartyUtilState *state, void *handle, ThirdPartySizeInfo *size)
{
   // The library fills a record of fixed size, though just its first two values are used.
   // Declaring it as 64-bit integers gives it the alignment they need, and zeroing covers fields
   // left unwritten.
   uint64_t record[kV2iPropertyRecordSize / sizeof(uint64_t)] = {};
   if (ThirdPartyUtilEntry<V2iGetImagePropertiesFn>(state, V2I_GET_IMAGE_PROPERTIES)(
          *static_cast<uint32_t *>(handle), record) == 0) {
      return false;
   }
   size->capacity = record[0];
   size->usedSectors = record[1];
   return true;
}

/* The library's last result code, with its text in text. */
uint32_t
LastResult(const ThirdPartyUtilState *state, char16_t *text)
{
   // The text is emptied before the call and terminated at its last unit after it, so it can be
   // logged even if the library writes nothing or fills the whole buffer.
   text[0] = 0;
   auto lastResult = ThirdPartyUtilEntry<V2iGetLastResultFn>(state, V2I_GET_LAST_RESULT);
   uint32_t code = lastResult(text, kV2iResultTextSize);
   text[kV2iResultTextSize - 1] = 0;
   return code;
}

bool
V2iRead(ThirdPartyUtilState *state, void *handle, uint64_t first, uint64_t end, void *buffer)
{
   auto *holder = static_cast<uint32_t *>(handle);
   // After Exit the entry points are null, so this check must come before the first one is called.
   if (!state->loaded) {
      Warning("V2IRuveDod failed to read from %x file: %S\n", *holder,
              u"A required DLL is missing or corrupt.");
      return false;
   }
   auto readSectors = ThirdPartyUtilEntry<V2iReadSectorsFn>(state, V2I_READ_SECTORS);
   // Nonzero means success here, the reverse of the Qolma calls. The exclusive end is passed on
   // unchanged, not turned into a count.
   if (readSectors(*holder, buffer, first, end) != 0) {
      return true;
   }
   char16_t text[kV2iResultTextSize];
   uint32_t code = LastResult(state, text);
   if (code != kV2iResultReopen || state->reopenPath == nullptr) {
      Warning("V2IRuveDod failed to read from %x file: %S\n", *holder, text);
      return false;
   }
   Warning("Reopening file: %S\n", state->reopenPath);
   auto openImage = ThirdPartyUtilEntry<V2iOpenImageFn>(state, V2I_OPEN_IMAGE);
   // The reopen happens at most once per read, with no loop, so an image that is lost again ends
   // in an error and not in endless retries. If it fails, the cell keeps its old nonzero number.
   uint32_t reopened = openImage(state->reopenPath, state->reopenPassword);
   if (reopened == 0) {
      return false;
   }
   *holder = reopened;
   // The whole range is read again from first, so nothing the failed attempt left in the buffer is
   // relied on.
   if (readSectors(*holder, buffer, first, end) != 0) {
      return true;
   }
   LastResult(state, text);
   Warning("V2IRuveDod failed to re-read from %x file: %S\n", *holder, text);
   return false;
}

bool
V2iIsValidHandle(void *handle)
{
   return handle != nullptr && *static_cast<const uint32_t *>(handle) != 0;
}

} // namespace

const ThirdPartyUtilOps V2iUtilOps = {
   .Init = V2iInit,
   .Exit = V2iExit,
   .BuildImagePath = ThirdPartyUtilBuildImagePath,
   .Open = V2iOpen,
   .Close = V2iClose,
   .GetSize = V2iGetSize,
   .Read = V2iRead,
   .IsValidHandle = V2iIsValidHandle,
};
