/*
 * The encodings of a descriptor's file strings: the parent hint, the change-tracking path and
 * the extent texts travel in the descriptor's encoding; everything else is copied as it is.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/descriptor/descriptor.h"
#include "unicode/unicodeBase.h"
#include "unicode/unicodeTypes.h"

extern "C" {

// Turns one string, held in the internal UTF-8, into the target encoding in place: on a successful
// conversion the old buffer is freed and the caller's pointer is swapped. A null string counts as
// success. A null `upgrade` means the caller doesn't accept a fallback to UTF-8, so text the
// encoding can't hold becomes an error.
RuveDodError
DescriptorStringToEncoding(char **string, int32_t encoding, uint8_t *upgrade)
{
   if (*string == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   // With UTF-8 as the target there is nothing to convert, so the string is only validated and
   // keeps its buffer.
   if (encoding == STRING_ENCODING_UTF8) {
      if (!Utf8_IsValidString(*string)) {
         Log("RUVEDOD-DSCPTR: '%s' is not in internally used utf-8 encoding.\n", *string);
         return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
      }
      return RUVEDOD_SUCCESS;
   }
   if (Utf8_IsValidString(*string) && Unicode_CanGetBytesInEncoding(*string, encoding)) {
      char *converted = Unicode_GetBytesInEncoding(*string, encoding);
      if (converted != nullptr) {
         // The old buffer goes only once the new one exists, so the fallback below and its log
         // lines still have the original text.
         Mem_Free(*string);
         *string = converted;
         return RUVEDOD_SUCCESS;
      }
   }
   // The fallback leaves the string in UTF-8 and only raises the flag. The flag is never cleared
   // here, so it must start at 0, and one flag can then gather the outcome of several calls.
   if (upgrade != nullptr && Utf8_IsValidString(*string)) {
      Log("RUVEDOD-DSCPTR: Upgrading encoding to utf-8 for string '%s'.\n", *string);
      *upgrade = 1;
      return RUVEDOD_SUCCESS;
   }
   Log("RUVEDOD-DSCPTR: '%s' is not in internally using utf-8 encoding after upgrade.\n",
       *string);
   return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
}

// The reverse direction: replaces the string with its UTF-8 form. On failure the pointer and its
// text stay as they were, which lets callers print the rejected string.
RuveDodError
DescriptorStringFromEncoding(char **string, int32_t encoding)
{
   if (*string == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   /*
    * The text ends at its one NUL byte, whatever the encoding names: a length of -1 would let
    * a wide encoding look for a wider terminator past the end of the buffer.
    */
   const ssize_t length = static_cast<ssize_t>(strlen(*string));
   if (!Unicode_IsBufferValidInEncoding(*string, length, encoding)) {
      return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
   }
   char *converted = Unicode_AllocWithLength(*string, length, encoding);
   if (converted == nullptr) {
      return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
   }
   Mem_Free(*string);
   *string = converted;
   return RUVEDOD_SUCCESS;
}

RuveDodError
DescriptorReadHandleEncoding(Descriptor *desc)
{
   // The encoding comes from the header if it named one, else from the DDB's "encoding" entry,
   // else from the system's current encoding. A tag that is present but unknown is an error and
   // doesn't fall through to the system's encoding.
   if (!desc->encodingInHeader) {
      char *name = DDB_Get(desc->ddb, "encoding");
      if (name != nullptr) {
         desc->encoding = Unicode_EncodingNameToEnum(name);
         Mem_Free(name);
         if (desc->encoding == STRING_ENCODING_UNKNOWN) {
            Log("RUVEDOD-DSCPTR: %s : Invalid encoding tag in DDB.\n", desc->displayName);
            return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
         }
      } else {
         desc->encoding = Unicode_GetCurrentEncoding();
         if (!Unicode_IsEncodingValid(desc->encoding)) {
            Log("RUVEDOD-DSCPTR: %s : Current system encoding not supported.\n",
                desc->displayName);
            return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
         }
      }
   }
   const char *name = Unicode_EncodingEnumToName(desc->encoding);
   if (DescriptorStringFromEncoding(&desc->parentFileNameHint, desc->encoding) !=
       RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: Failed to read descriptor: Invalid parentFileNameHint '%s' for "
          "encoding %s.\n", desc->parentFileNameHint, name);
      return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
   }
   if (DescriptorStringFromEncoding(&desc->changeTrackPath, desc->encoding) !=
       RUVEDOD_SUCCESS) {
      Log("RUVEDOD-DSCPTR: Failed to read descriptor: Invalid change track path '%s' for "
          "encoding %s.\n", desc->changeTrackPath, name);
      return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
   }
   for (int32_t i = 0; i < desc->numExtents; i++) {
      if (DescriptorStringFromEncoding(&desc->extents[i].text, desc->encoding) !=
          RUVEDOD_SUCCESS) {
         Log("RUVEDOD-DSCPTR: Failed to read descriptor: Invalid extentLine '%s' for "
             "encoding %s.\n", desc->extents[i].text, name);
         return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
      }
   }
   // Reached only after every string has converted. Recording the name fixes a choice that may
   // have come from the current system, so it no longer depends on that setting.
   if (!desc->encodingInHeader) {
      DDB_Set(desc->ddb, "encoding", "%s", name);
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
