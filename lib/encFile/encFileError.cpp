/*
 * Texts of the encrypted-file results.
 */
#include "encFile/encFile.h"

#include "base/errorTextTable.h"
#include "misc/text/msgfmtId.h"

namespace {

// Turns a result code into its message text: codes 12 to 18 index a table built at compile time
// from the row list, and other values go to FileIO, whose codes come first.
constexpr EncFileResult kFirstCode = ENCFILE_ERROR_BADMAGIC;
constexpr ErrorTextRow kRows[] = {
#define ENCFILE_ERROR_ROW(name, code, id, text) {code, name, "@&!*@*@(msg.encfile." id ")" text},
#include "encFile/encFileErrorList.h"
#undef ENCFILE_ERROR_ROW
};
static_assert(ErrorText_RowsComplete(kRows, kFirstCode),
              "each row of encFileErrorList.h states its own code's value, every code once");
constexpr auto kTexts = ErrorText_ByCode(kRows, kFirstCode);

} // namespace

extern "C" {

const char *EncFile_ErrorMessageWithId(EncFileResult result) {
   // The lower bound is tested first because a smaller code has no valid index; 14 passes and
   // reads entry 2.
   if (result >= kFirstCode && result - kFirstCode < kTexts.size()) {
      return kTexts[result - kFirstCode];
   }
   return FileIO_ErrorMessageWithId(static_cast<FileIOResult>(result));
}

const char *EncFile_ErrorMessage(EncFileResult result) {
   return MsgId_DefaultText(EncFile_ErrorMessageWithId(result));
}

} // extern "C"
