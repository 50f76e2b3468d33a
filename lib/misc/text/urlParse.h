/*
 * A URL splitter that cuts a URL into its parts in place and percent-decodes them.
 *
 * Lenient about what it accepts: no scheme is required, and a host, colon and port without a
 * scheme ("host:8080") is not mistaken for a scheme. Strict about what it decodes: an escape
 * that is not two hex digits, an escape that decodes to a NUL byte, or decoded text that is not
 * UTF-8 fails the parse. User, password, host, port and path are decoded; scheme, query and
 * fragment stay as written.
 */
#pragma once

#include <cstdint>

struct UrlParts {
   char *text; /* owned copy of the URL; the parts point into it */
   char *scheme;
   char *user;
   char *password;
   char *host; /* without the brackets of an IPv6 literal */
   char *port;
   char *path; /* possibly empty after a successful parse */
   char *query;
   char *fragment;
   uint8_t ipv6; /* the host was written in brackets */
};

/* Results of UrlPercentDecode. */
enum {
   URL_DECODE_OK = 0,
   URL_DECODE_BAD_ESCAPE = 1, /* "%" not followed by two hex digits */
   URL_DECODE_NUL = 2,        /* an escape decoded to a NUL byte */
   URL_DECODE_NOT_UTF8 = 3,   /* the decoded text is not valid UTF-8 */
};

extern "C" {
/* Zeroes the record and keeps a copy of url. */
void Url_Init(UrlParts *parts, const char *url);
/* Splits the text; false on a decoding failure (the record can still be freed). */
bool Url_Parse(UrlParts *parts);
/* Releases the text; the parts become invalid. */
void Url_Free(UrlParts *parts);

/* Steps of the parse. */
/* Splits an authority (NUL-terminated, inside the record's text) into user, password, host, port. */
void UrlSplitAuthority(char *authority, UrlParts *parts);
/* Decodes in place; NULL is URL_DECODE_OK. On failure the text ends where decoding stopped. */
int UrlPercentDecode(char *text);
}
