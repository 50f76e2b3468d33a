/*
 * HTTP helpers: percent-encoding of a text for use in a URL, and the message texts of the
 * HTTP error codes of the libraries.
 */
#pragma once

/* HTTP error codes. */
enum HttpError {
   HTTP_ERR_SUCCESS = 0,
   HTTP_ERR_NOTINITED = 1,
   HTTP_ERR_CONNECT = 2,
   HTTP_ERR_FILE_NOT_FOUND = 3,
   HTTP_ERR_INVAL = 4,
   HTTP_ERR_IO = 5,
   HTTP_ERR_ASOCK = 6,
   HTTP_ERR_CORRUPT_DATA = 7,
   HTTP_ERR_ERROR_RESPONSE = 8,
   HTTP_ERR_IO_TIMEOUT = 9,
   HTTP_ERR_DISCONNECTED = 10,
   HTTP_ERR_GENERIC = 11,
};

extern "C" {
/*
 * A new percent-encoded copy of text (release with Mem_Free). Unreserved bytes stay. Without
 * escapeAll the reserved bytes and existing escapes ("%" and two hex digits) stay as well and
 * every other byte is escaped; with escapeAll every byte that is not unreserved is escaped.
 * Escapes are written with upper-case hex digits.
 */
char *Http_EscapeUrl(const char *text, bool escapeAll);
/* A-Z, a-z, 0-9, "-", ".", "_", "~". */
bool HttpIsUnreservedChar(unsigned char c);
/* Whether the byte at p is escaped by Http_EscapeUrl. */
bool HttpCharNeedsEscape(const char *p, bool escapeAll);
/* The message id string of an HTTP error code; an unknown code logs a warning. */
const char *Http_Err2MsgString(int code);
}
