/*
 * Texts of the encrypted-file results.
 */
#include "encFile/encFile.h"

#include <algorithm>
#include <array>

#include "misc/text/msgfmtId.h"

namespace {

constexpr EncFileResult kFirstCode = ENCFILE_ERROR_BADMAGIC;
constexpr size_t kCodeCount = 0
#define ENCFILE_ERROR_ROW(name, code, id, text) +1
#include "encFile/encFileErrorList.h"
#undef ENCFILE_ERROR_ROW
   ;

#define ENCFILE_ERROR_ROW(name, code, id, text) \
   static_assert((name) == (code), "the row of " #name " carries its own code");
#include "encFile/encFileErrorList.h"
#undef ENCFILE_ERROR_ROW

/* Each text sits at its row's code, so the order of the rows cannot move a text. */
constexpr std::array<const char *, kCodeCount> kTexts = [] {
   std::array<const char *, kCodeCount> texts{};
#define ENCFILE_ERROR_ROW(name, code, id, text) \
   texts.at((code) - kFirstCode) = "@&!*@*@(msg.encfile." id ")" text;
#include "encFile/encFileErrorList.h"
#undef ENCFILE_ERROR_ROW
   return texts;
}();
static_assert(std::find(kTexts.begin(), kTexts.end(), nullptr) == kTexts.end(),
              "every code from the first on has a row");

} // namespace

extern "C" {

const char *EncFile_ErrorMessageWithId(EncFileResult result) {
   if (result >= kFirstCode && result - kFirstCode < kTexts.size()) {
      return kTexts[result - kFirstCode];
   }
   return FileIO_ErrorMessageWithId(static_cast<FileIOResult>(result));
}

const char *EncFile_ErrorMessage(EncFileResult result) {
   return MsgId_DefaultText(EncFile_ErrorMessageWithId(result));
}

} // extern "C"
