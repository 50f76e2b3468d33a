/*
 * Error texts and the wiping release of the crypto library.
 */
#include "crypto/cryptoError.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"

namespace {

constexpr size_t kCodeCount = 0
#define CRYPTO_ERROR_ROW(name, code, id, text) +1
#include "crypto/cryptoErrorList.h"
#undef CRYPTO_ERROR_ROW
   ;

#define CRYPTO_ERROR_ROW(name, code, id, text) \
   static_assert((name) == (code), "the row of " #name " carries its own code");
#include "crypto/cryptoErrorList.h"
#undef CRYPTO_ERROR_ROW

/* Each text sits at its row's code, so the order of the rows cannot move a text. */
constexpr std::array<const char *, kCodeCount> cryptoErrorTexts = [] {
   std::array<const char *, kCodeCount> texts{};
#define CRYPTO_ERROR_ROW(name, code, id, text) texts.at(code) = "@&!*@*@(msg.crypto." id ")" text;
#include "crypto/cryptoErrorList.h"
#undef CRYPTO_ERROR_ROW
   return texts;
}();
static_assert(std::find(cryptoErrorTexts.begin(), cryptoErrorTexts.end(), nullptr) ==
                 cryptoErrorTexts.end(),
              "every code from 0 on has a row");

const char cryptoUnknownText[] = "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

const char messageIdMark[] = "@&!*@*@";

std::atomic<CryptoZeroFreeObserver> zeroFreeObserver{nullptr};

} // namespace

const char *
Crypto_ErrorMessageWithId(CryptoError code)
{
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
