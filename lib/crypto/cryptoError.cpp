/*
 * Error texts and the wiping release of the crypto library.
 */
#include "crypto/cryptoError.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"

namespace {

const char *const cryptoErrorTexts[] = {
   "@&!*@*@(msg.crypto.success)The operation completed successfully",
   "@&!*@*@(msg.crypto.failed)Cryptographic operation failed",
   "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown",
   "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size",
   "@&!*@*@(msg.crypto.invalid)Invalid operation",
   "@&!*@*@(msg.crypto.mem)Memory exhausted",
   "@&!*@*@(msg.crypto.password)Password required for operation",
   "@&!*@*@(msg.crypto.badPass)Incorrect password supplied",
   "@&!*@*@(msg.crypto.io)I/O error",
   "@&!*@*@(msg.crypto.unknown)Unknown error",
   "@&!*@*@(msg.crypto.name)Name not found in dictionary",
   "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported",
   "@&!*@*@(msg.crypto.lockFailure)Locking failure",
};

const char cryptoUnknownText[] = "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

const char messageIdMark[] = "@&!*@*@";

std::atomic<CryptoZeroFreeObserver> zeroFreeObserver{nullptr};

} // namespace

const char *
Crypto_ErrorMessageWithId(CryptoError code)
{
   if (code < 0 || code >= static_cast<int>(sizeof cryptoErrorTexts / sizeof cryptoErrorTexts[0])) {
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
