/*
 * Registry calls with UTF-8 names and values over the UTF-16 registry store.
 *
 * The interesting part is the size contract of Win32U_RegQueryValueEx. The caller counts in
 * UTF-8 bytes, the registry in UTF-16 bytes, and a UTF-8 text is never longer than twice its
 * UTF-16 form. So the value is read with room for twice the caller's size; when even that does
 * not hold it, the caller is told twice the UTF-16 size, an upper bound that makes the next
 * call succeed; when it does, the text is measured (what the registry returned may end without
 * a NUL, or carry garbage after it), converted, and refused with the exact UTF-8 length when
 * it and its NUL do not fit. Callers loop on 234 with the size they were given.
 */
#include "misc/host/win32uRegistry.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/host/win32uRegistryStore.h"
#include "misc/win32/win32uInternal.h"
#include "platform/platformError.h"
#include "unicode/codeset.h"
#include "unicode/unicodeBase.h"

namespace {

bool
IsStringType(uint32_t type)
{
   return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

/* The 16-bit unit at byte offset of a buffer. */
uint16_t
UnitAt(const uint8_t *buffer, size_t offset)
{
   return static_cast<uint16_t>(buffer[offset] | buffer[offset + 1] << 8);
}

/* Bytes of one UTF-16 string from offset up to its NUL (not counted), within bufferSize. */
size_t
StringBytes(const uint8_t *buffer, size_t offset, size_t bufferSize)
{
   size_t end = offset;
   while (end + 1 < bufferSize && UnitAt(buffer, end) != 0) {
      end += 2;
   }
   return end - offset;
}

/*
 * The bytes of the string data in a zero-filled buffer: REG_SZ and REG_EXPAND_SZ up to the
 * first NUL; REG_MULTI_SZ string by string, each with its NUL, up to the first empty string.
 * Logged when the measure runs past what the registry returned.
 */
bool
Win32UGetRegistryStringLength(const uint8_t *buffer, size_t bufferSize, uint32_t type,
                              uint32_t returned, size_t *length)
{
   size_t measured = 0;

   if (type == REG_MULTI_SZ) {
      while (measured + 1 < bufferSize && UnitAt(buffer, measured) != 0) {
         measured += StringBytes(buffer, measured, bufferSize) + 2;
      }
   } else {
      measured = StringBytes(buffer, 0, bufferSize);
   }
   if (measured > returned) {
      Log("%s: Unexpected size of a UTF-16 string: %u bytes exceeds buffer of %u bytes.\n",
          "Win32UGetRegistryStringLength", static_cast<unsigned>(measured), returned);
      return false;
   }
   *length = measured;
   return true;
}

/* Strict UTF-16LE to UTF-8; logs the data, escaped, when it does not convert. */
bool
Win32UCodeSetUtf16leToUtf8(const uint8_t *utf16, size_t size, char **utf8, size_t *utf8Size)
{
   if (CodeSet_Utf16leToUtf8(reinterpret_cast<const char *>(utf16), size, utf8, utf8Size)) {
      return true;
   }
   char *escaped = Unicode_EscapeBuffer(utf16, static_cast<ssize_t>(size),
                                        STRING_ENCODING_UTF16_LE);
   Log("%s: Failed to convert the UTF-16 string to UTF-8: %s.\n", "Win32UCodeSetUtf16leToUtf8",
       escaped);
   Mem_Free(escaped);
   return false;
}

/* Delivers string data from the zero-filled system buffer into the caller's buffer. */
uint32_t
DeliverString(const uint8_t *system, size_t systemSize, uint32_t type, uint32_t returned,
              void *data, uint32_t *size)
{
   size_t length = 0;
   char *utf8 = nullptr;
   size_t utf8Size = 0;

   if (!Win32UGetRegistryStringLength(system, systemSize, type, returned, &length) ||
       !Win32UCodeSetUtf16leToUtf8(system, length, &utf8, &utf8Size)) {
      return kWin32UErrorInvalidData;
   }
   uint32_t error = ERROR_SUCCESS;
   if (utf8Size + 1 > *size) {
      error = kWin32UErrorMoreData;
   } else {
      memcpy(data, utf8, utf8Size + 1);
   }
   *size = static_cast<uint32_t>(utf8Size);
   Mem_Free(utf8);
   return error;
}

} // namespace

extern "C" {

uint32_t
Win32U_RegOpenKeyEx(HKEY key, const char *subKey, uint32_t options, uint32_t access,
                    HKEY *result)
{
   PlatformErrorStateSaver keep;
   (void)options;
   return Win32URegStoreOpen(key, subKey, false, false, access, result, nullptr);
}

uint32_t
Win32U_RegCreateKeyEx(HKEY key, const char *subKey, uint32_t reserved, const char *keyClass,
                      uint32_t options, uint32_t access, const void *securityAttributes,
                      HKEY *result, uint32_t *disposition)
{
   PlatformErrorStateSaver keep;
   (void)reserved;
   (void)keyClass;
   (void)securityAttributes;
   return Win32URegStoreOpen(key, subKey, true, (options & REG_OPTION_VOLATILE) != 0, access,
                             result, disposition);
}

uint32_t
Win32U_RegQueryValueEx(HKEY key, const char *valueName, uint32_t *reserved, uint32_t *type,
                       void *data, uint32_t *size)
{
   PlatformErrorStateSaver keep;
   (void)reserved;

   if (size == nullptr) {
      uint32_t ignored = 0;
      return data != nullptr ? ERROR_INVALID_PARAMETER
                             : Win32URegStoreQuery(key, valueName, type, nullptr, &ignored);
   }

   /* Room for twice the caller's size in UTF-16, and a NUL the measure always finds. */
   uint8_t *system = nullptr;
   size_t systemSize = 0;
   uint32_t returned = 0;
   if (data != nullptr) {
      uint64_t capacity = 2 * static_cast<uint64_t>(*size);
      returned = capacity > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(capacity);
      systemSize = static_cast<size_t>(returned) + 2;
      system = static_cast<uint8_t *>(Mem_CallocOrPanic(systemSize, 1));
   }
   uint32_t valueType = REG_NONE;
   uint32_t error = Win32URegStoreQuery(key, valueName, &valueType, system, &returned);

   if (error == ERROR_SUCCESS && data != nullptr) {
      if (IsStringType(valueType)) {
         error = DeliverString(system, systemSize, valueType, returned, data, size);
      } else {
         if (returned <= *size) {
            memcpy(data, system, returned);
         } else {
            error = kWin32UErrorMoreData;
         }
         *size = returned;
      }
   } else if (IsStringType(valueType) || error != ERROR_SUCCESS) {
      *size = 2 * returned;
   } else {
      *size = returned;
   }
   if (type != nullptr) {
      *type = valueType;
   }
   Mem_Free(system);
   return error;
}

uint32_t
Win32U_RegSetValueEx(HKEY key, const char *valueName, uint32_t reserved, uint32_t type,
                     const void *data, uint32_t size)
{
   PlatformErrorStateSaver keep;
   (void)reserved;

   if (!IsStringType(type) || size == 0) {
      return Win32URegStoreSet(key, valueName, type, static_cast<const uint8_t *>(data), size);
   }
   if (data == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   char *utf16 = nullptr;
   size_t utf16Size = 0;
   if (!CodeSet_Utf8ToUtf16le(static_cast<const char *>(data), size, &utf16, &utf16Size)) {
      return ERROR_NO_UNICODE_TRANSLATION;
   }
   uint32_t error = Win32URegStoreSet(key, valueName, type, reinterpret_cast<uint8_t *>(utf16),
                                      static_cast<uint32_t>(utf16Size));
   Mem_Free(utf16);
   return error;
}

uint32_t
Win32U_RegCloseKey(HKEY key)
{
   PlatformErrorStateSaver keep;
   return Win32URegStoreClose(key);
}

} // extern "C"
