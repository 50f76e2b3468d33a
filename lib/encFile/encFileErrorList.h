/*
 * The encrypted container's own result codes, which follow the FileIO results, one row each,
 * in code order:
 *
 *    ENCFILE_ERROR_ROW(code name, code, message id, text)
 *
 * The text table is made from these rows, each text "@&!*@*@(msg.encfile.<message id>)<text>"
 * stored at its own code, and the build checks every ENCFILE_ERROR_* code against its row. The
 * message ids are those of the localised catalogues: a row keeps its id for good.
 */

ENCFILE_ERROR_ROW(ENCFILE_ERROR_BADMAGIC, 12, "badMagic",
                  "Encrypted data file signature bytes missing.")
ENCFILE_ERROR_ROW(ENCFILE_ERROR_BADVERSION, 13, "badversion", "Unsupported encrypted file version.")
ENCFILE_ERROR_ROW(ENCFILE_ERROR_BADMAC, 14, "badmac", "Message authentication code mismatch.")
ENCFILE_ERROR_ROW(ENCFILE_ERROR_NOMEM, 15, "nomem", "Memory exhausted.")
ENCFILE_ERROR_ROW(ENCFILE_ERROR_CORRUPT, 16, "corrupt", "Encrypted data file corrupt.")
ENCFILE_ERROR_ROW(ENCFILE_ERROR_CRYPTO, 17, "crypto", "Encryption operation failed.")
ENCFILE_ERROR_ROW(ENCFILE_ERROR_NEEDKEY, 18, "needkey",
                  "Cannot open the encrypted file without a key.")
