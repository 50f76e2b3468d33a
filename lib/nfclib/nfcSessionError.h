/*
 * The session's last error: the code and a text of at most 255 bytes, set by every layer that
 * fails, under the session's "nfcLibLastErrorLock".
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"

struct NfcSession;

extern "C" {
/*
 * Records code with the text "<text of the code>[ -- <detail>[: <second detail>]]" (a part is
 * left out when its detail is NULL or empty; the second only follows a first), cut to the
 * 256-byte field after a whole UTF-8 character. Returns code.
 */
NfcErrorCode NfcSetSessionError(NfcSession *session, uint32_t code, const char *detail,
                                const char *secondDetail);
}
