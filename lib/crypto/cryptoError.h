/*
 * Result codes of the crypto library, their texts, and the wiping release that every buffer
 * which held key bytes, plaintext or a pass phrase goes through.
 */
#pragma once

#include <cstddef>

typedef int CryptoError;

enum {
   CRYPTO_ERROR_SUCCESS = 0,
   CRYPTO_ERROR_OPERATION_FAILED = 1,
   CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
   CRYPTO_ERROR_INVALID_OPERATION = 4,
   CRYPTO_ERROR_NOMEM = 5,
   CRYPTO_ERROR_NEED_PASSWORD = 6,
   CRYPTO_ERROR_BAD_PASSWORD = 7,
   CRYPTO_ERROR_IOERROR = 8,
   CRYPTO_ERROR_UNKNOWN_ERROR = 9,
   CRYPTO_ERROR_NAME_NOT_FOUND = 10,
   CRYPTO_ERROR_NO_CRYPTO = 11,
   CRYPTO_ERROR_LOCK_FAILURE = 12,
};

extern "C" {
/* The text of a code with its message id; any unknown code has the one unknown-error text. */
const char *Crypto_ErrorMessageWithId(CryptoError code);
/* The same text without its message-id prefix. */
const char *Crypto_ErrorMessage(CryptoError code);

/* Zero-fills length bytes and releases the block (from malloc); NULL is accepted; errno kept. */
void Crypto_ZeroFree(void *block, size_t length);
/* Crypto_ZeroFree of a text over its bytes and terminator. */
void Crypto_ZeroFreeText(char *text);

/*
 * Tests only: called by Crypto_ZeroFree with every block just before it is wiped (NULL
 * removes the observer). Not for use while other threads release blocks.
 */
typedef void (*CryptoZeroFreeObserver)(const void *block, size_t length);
void Crypto_SetZeroFreeObserver(CryptoZeroFreeObserver observer);
}
