/*
 * The result codes of the crypto library, one row each, in code order:
 *
 *    CRYPTO_ERROR_ROW(code name, code, message id, text)
 *
 * The text table is made from these rows, each text "@&!*@*@(msg.crypto.<message id>)<text>"
 * stored at its own code, and the build checks every code of CryptoError against its row. The
 * message ids are those of the localised catalogues: a row keeps its id for good.
 */

CRYPTO_ERROR_ROW(CRYPTO_ERROR_SUCCESS, 0, "success", "The operation completed successfully")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_OPERATION_FAILED, 1, "failed", "Cryptographic operation failed")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_UNKNOWN_ALGORITHM, 2, "algorithm",
                 "The specified algorithm is unknown")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_BAD_BUFFER_SIZE, 3, "buffer", "Input or output buffer invalid size")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_INVALID_OPERATION, 4, "invalid", "Invalid operation")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_NOMEM, 5, "mem", "Memory exhausted")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_NEED_PASSWORD, 6, "password", "Password required for operation")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_BAD_PASSWORD, 7, "badPass", "Incorrect password supplied")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_IOERROR, 8, "io", "I/O error")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_UNKNOWN_ERROR, 9, "unknown", "Unknown error")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_NAME_NOT_FOUND, 10, "name", "Name not found in dictionary")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_NO_CRYPTO, 11, "noCrypto", "Cryptography not supported")
CRYPTO_ERROR_ROW(CRYPTO_ERROR_LOCK_FAILURE, 12, "lockFailure", "Locking failure")
