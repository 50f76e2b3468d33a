/*
 * Win32U_FormatMessage over the system message table (win32uMessageTable.cpp).
 *
 * Only the system table exists here: modules carry no message resources, so a request for a
 * module's messages finds nothing, as a module without a message table does on Windows. The
 * text is delivered as Windows would format it into a 32768-unit buffer (a longer text fails
 * with 122), then converted to UTF-8.
 */
#include "misc/win32/win32u.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/utilMem.h"
#include "misc/win32/win32uInternal.h"
#include "misc/win32/win32uMessageTable.h"
#include "platform/platformError.h"
#include "unicode/codeset.h"

namespace {

/* Capacity of the formatting buffer, in UTF-16 units. */
constexpr size_t kMessageBufferUnits = 32768;

/* Replacement texts of the test hook; consulted only while there is one. */
std::mutex gOverrideMutex;
std::map<uint32_t, std::u16string> gOverrides;
std::atomic<bool> gHaveOverrides{false};

/* The system text of messageId into *text; false when there is none. */
bool
SystemMessage(uint32_t messageId, std::u16string *text)
{
   if (gHaveOverrides.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(gOverrideMutex);
      auto it = gOverrides.find(messageId);
      if (it != gOverrides.end()) {
         *text = it->second;
         return true;
      }
   }
   const char16_t *entry = Win32UMessageTableLookup(messageId);
   if (entry == nullptr) {
      return false;
   }
   *text = entry;
   return true;
}

} // namespace

extern "C" {

char *
Win32U_FormatMessage(uint32_t flags, const void *source, uint32_t messageId,
                     uint32_t languageId, va_list *args)
{
   (void)source;
   VERIFY((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0);
   VERIFY((flags & FORMAT_MESSAGE_FROM_STRING) == 0);
   VERIFY(args == nullptr);
   VERIFY(languageId == LANG_NEUTRAL_DEFAULT || languageId == LANG_USER_DEFAULT ||
          languageId == LANG_ENGLISH_US);

   if ((flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) == 0) {
      Platform_SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   std::u16string text;
   if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || !SystemMessage(messageId, &text)) {
      Platform_SetLastError(kWin32UErrorMessageNotFound);
      return nullptr;
   }
   if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && text.find(u'%') != std::u16string::npos) {
      /* Inserts would be filled from args, and there are none. */
      Platform_SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   if (text.size() + 1 > kMessageBufferUnits) {
      Platform_SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return nullptr;
   }

   char *utf8 = nullptr;
   if (!CodeSet_Utf16leToUtf8(reinterpret_cast<const char *>(text.data()),
                              text.size() * sizeof(char16_t), &utf8, nullptr)) {
      Platform_SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return nullptr;
   }
   return utf8;
}

void
Win32U_SetSystemMessageForTest(uint32_t messageId, const char16_t *text)
{
   std::lock_guard<std::mutex> lock(gOverrideMutex);

   if (text != nullptr) {
      gOverrides[messageId] = text;
   } else {
      gOverrides.erase(messageId);
   }
   gHaveOverrides.store(!gOverrides.empty(), std::memory_order_release);
}

void
Win32U_ResetSystemMessagesForTest(void)
{
   std::lock_guard<std::mutex> lock(gOverrideMutex);

   gOverrides.clear();
   gHaveOverrides.store(false, std::memory_order_release);
}

} // extern "C"
