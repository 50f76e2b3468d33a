/*
 * Error texts and the wiping release of the crypto library.
 */
#include "crypto/cryptoError.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errorTextTable.h"
#include "base/utilMem.h"

namespace {

// Turns result codes into texts by table lookup, and wipes heap blocks before freeing them. The
// rows come from including cryptoErrorList.h with CRYPTO_ERROR_ROW defined, so a new code needs
// its row there. Crypto_ErrorMessage strips the id from what Crypto_ErrorMessageWithId returns;
// both hand out static text that must not be freed.
constexpr ErrorTextRow kRows[] = {
#define CRYPTO_ERROR_ROW(name, code, id, text) {code, name, "@&!*@*@(msg.crypto." id ")" text},
#include "crypto/cryptoErrorList.h"
#undef CRYPTO_ERROR_ROW
};
static_assert(ErrorText_RowsComplete(kRows, 0),
              "each row of cryptoErrorList.h states its own code's value, every code once");
constexpr auto cryptoErrorTexts = ErrorText_ByCode(kRows, 0);

const char cryptoUnknownText[] = "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

const char messageIdMark[] = "@&!*@*@";

std::atomic<CryptoZeroFreeObserver> zeroFreeObserver{nullptr};

} // namespace

const char *
Crypto_ErrorMessageWithId(CryptoError code)
{
   // CryptoError is a plain int, so the range is tested before it serves as an index.
   if (code < 0 || code >= static_cast<int>(cryptoErrorTexts.size())) {
      return cryptoUnknownText;
   }
   return cryptoErrorTexts[code];
}

const char *
Crypto_ErrorMessage(CryptoError code)
{
   const char *text = Crypto_ErrorMessageWithId(code);
   size_t markLength = sizeof messageIdMark - 1;
   if (strncmp(text, messageIdMark, markLength) == 0 && text[markLength] == '(') {
      // For code 5 the result points just past the ")" of "(msg.crypto.mem)", into the same static
      // text.
      const char *close = strchr(text + markLength, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return text;
}

void
Crypto_ZeroFree(void *block, size_t length)
{
   if (block == nullptr) {
      return;
   }
   int savedErrno = errno;
   CryptoZeroFreeObserver observer = zeroFreeObserver.load(std::memory_order_acquire);
   if (observer != nullptr) {
      observer(block, length);
   }
   Util_Zero(block, length);
   free(block);
   // Keeps errno intact, so cleanup does not hide the cause of a caller's failure.
   errno = savedErrno;
}

void
Crypto_ZeroFreeText(char *text)
{
   if (text != nullptr) {
      Crypto_ZeroFree(text, strlen(text) + 1);
   }
}

void
Crypto_SetZeroFreeObserver(CryptoZeroFreeObserver observer)
{
   zeroFreeObserver.store(observer, std::memory_order_release);
}
