/*
 * Sending and receiving NFC messages on a session: the 264-byte records, the request/reply
 * exchange, the decoding of NFC_ERROR replies and the receipt of announced texts.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcErr.h"
#include "nfclib/nfcMsg.h"

struct NfcSession;

/* Largest text (error text, name) that a peer may announce. */
#define NFC_MAX_RECV_STRING_SIZE 0x10000u

extern "C" {
NfcErrorCode NfcSendMessage(NfcSession *session, const NfcMsg *msg);
NfcErrorCode NfcGetMessage(NfcSession *session, NfcMsg *msg);

/*
 * One request/reply exchange: sends request and then dataLength bytes of data (none for 0),
 * receives the reply. An NFC_ERROR reply is decoded into the result and *subError; a reply of
 * expectedType gives NFC_SUCCESS with its fields and announced data left to the caller; any
 * other type is NFC_SESSION_ERROR. Failures are logged with tag, the operation's name.
 */
NfcErrorCode NfcMsgExchange(NfcSession *session, const char *tag, const NfcMsg *request,
                            const void *data, size_t dataLength, uint32_t expectedType,
                            NfcMsg *reply, uint32_t *subError);

/*
 * Receives the reply to a request that was sent: a reply of expectedType gives NFC_SUCCESS
 * with its fields and announced data left to the caller; an NFC_ERROR reply is decoded as
 * NfcFssrvrProcessErrorMsg does; any other type is NFC_SESSION_ERROR. A reply that cannot be
 * received is logged as "<tag>: Failed to receive <what>: ...". Every request/reply exchange
 * of the library takes its reply through here.
 */
NfcErrorCode NfcRecvReply(NfcSession *session, const char *tag, const char *what,
                          uint32_t expectedType, NfcMsg *reply, uint32_t *subError);

/*
 * Decodes a received NFC_ERROR message and receives the text that follows. Class 1 gives the
 * NFC code (NFC_SESSION_ERROR when that code claims success), class 0 NFC_RUVEDOD_ERROR and
 * class 2 NFC_FILE_ERROR with the code in *subError (which may be NULL), any other class
 * NFC_SESSION_ERROR. A text that cannot be received does not hide the error. A message of
 * another type is NFC_SESSION_ERROR, and nothing is received.
 */
NfcErrorCode NfcFssrvrProcessErrorMsg(NfcSession *session, const NfcMsg *errorMsg,
                                      uint32_t *subError);

/*
 * Receives an announced text of size bytes (its NUL included) into a new buffer (release with
 * free). Size 0 gives no text: an error (NFC_INVALID_ARGUMENT) when required. A size above
 * NFC_MAX_RECV_STRING_SIZE is refused before any byte is read. The text must hold a NUL and be
 * valid UTF-8 up to it (NFC_INVALID_REQUEST). On failure *text is NULL.
 */
NfcErrorCode NfcRecvStringAlloc(NfcSession *session, uint32_t size, bool required, char **text,
                                const char *what, const char *caller);
NfcErrorCode NfcRecvStringAllocRequired(NfcSession *session, uint32_t size, char **text,
                                        const char *what, const char *caller);
/* Receives exactly size bytes into buffer and checks them as above; buffer[0] is NUL on failure. */
NfcErrorCode NfcRecvTerminatedString(NfcSession *session, char *buffer, uint32_t size,
                                     const char *what, const char *caller);
}
