/*
 * The result codes of key safes, one row each, in code order:
 *
 *    KEYSAFE_ERROR_ROW(code name, code, message id, text)
 *
 * The text table is made from these rows, each text "@&!*@*@(msg.keysafe.<message id>)<text>"
 * stored at its own code, and the build checks every code of KeySafeError against its row. The
 * message ids are those of the localised catalogues: a row keeps its id for good.
 */

KEYSAFE_ERROR_ROW(KEYSAFE_SUCCESS, 0, "success", "The operation completed successfully")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_NOMEM, 1, "mem", "Memory exhausted")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_CRYPTO, 2, "failed", "Encryption failed")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_NEED_KEY, 3, "needKey", "Required key was not supplied")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_BAD_FORMAT, 4, "badFormat",
                  "The import data format is not recognized")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_UNKNOWN, 5, "unknown", "Unknown error")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_LOCKED, 6, "locked",
                  "This operation is not valid on locked key safe")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_EMPTY, 7, "empty", "Key safe contains no locators")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_IO, 8, "io", "I/O error")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_LOCATOR, 9, "locator", "Key locator error")
KEYSAFE_ERROR_ROW(KEYSAFE_ERROR_PARAMETER, 10, "param", "Incorrect parameter")
