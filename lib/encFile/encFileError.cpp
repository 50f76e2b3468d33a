/*
 * Texts of the encrypted-file results.
 */
#include "encFile/encFile.h"

#include "misc/text/msgfmtId.h"

namespace {

const char *const kTexts[] = {
   "@&!*@*@(msg.encfile.badMagic)Encrypted data file signature bytes missing.",
   "@&!*@*@(msg.encfile.badversion)Unsupported encrypted file version.",
   "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.",
   "@&!*@*@(msg.encfile.nomem)Memory exhausted.",
   "@&!*@*@(msg.encfile.corrupt)Encrypted data file corrupt.",
   "@&!*@*@(msg.encfile.crypto)Encryption operation failed.",
   "@&!*@*@(msg.encfile.needkey)Cannot open the encrypted file without a key.",
};

} // namespace

extern "C" {

const char *EncFile_ErrorMessageWithId(EncFileResult result) {
   if (result >= ENCFILE_ERROR_BADMAGIC && result <= ENCFILE_ERROR_NEEDKEY) {
      return kTexts[result - ENCFILE_ERROR_BADMAGIC];
   }
   return FileIO_ErrorMessageWithId(static_cast<FileIOResult>(result));
}

const char *EncFile_ErrorMessage(EncFileResult result) {
   return MsgId_DefaultText(EncFile_ErrorMessageWithId(result));
}

} // extern "C"
