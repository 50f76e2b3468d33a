/*
 * HTTP helpers: percent-encoding of a text for use in a URL, and the message texts of the
 * HTTP error codes of the libraries.
 */
#pragma once

/* HTTP error codes (httpErrorList.h). */
enum HttpError {
#define HTTP_ERROR(name, code, id, text) name = code,
#include "misc/text/httpErrorList.h"
#undef HTTP_ERROR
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
