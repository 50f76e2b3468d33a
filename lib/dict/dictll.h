/*
 * The line layer of configuration files: reads one line from a stream and splits it into a
 * name and a value, formats a line for writing, and skips a UTF-8 byte-order mark. It knows
 * nothing of dictionaries.
 *
 * An assignment line is: optional blanks (space, tab); a name of one or more bytes other than
 * NUL, blank, "#" and "="; optional blanks, "=", optional blanks; a value, either unquoted (bytes
 * other than NUL, blank and "#") or quoted (a double quote, bytes other than NUL and the double
 * quote, a closing double quote); optional blanks, then the end of the line or a "#" comment.
 * Any other line is not an assignment; the caller decides whether it is blank, a comment or an
 * error.
 *
 * In a value, "|" and two hex digits stand for the byte they name; a "|" without two hex digits
 * is kept. Written values escape bytes 0x00-0x08, 0x0A-0x1F, '"', '|' and 0x7F as "|" and two
 * upper-case hex digits (tab stays as it is).
 *
 * Strings handed out are released with Mem_Free.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "misc/container/dynbuf.h"

/* Results of DictLL_ReadNextLine. */
#define DICTLL_READ_ERROR 0
#define DICTLL_READ_EOF 1
#define DICTLL_READ_LINE 2

extern "C" {
/*
 * Reads one line (ended by "\n" or "\r"; "\r\n" gives an extra empty line) and parses it. On
 * DICTLL_READ_LINE *line is the line without its end (an empty line gives ""), and *name and
 * *value are new strings for an assignment, else both NULL.
 */
int DictLL_ReadNextLine(FILE *stream, char **line, char **name, char **value);
/*
 * The same with the line read into the caller's buffer, whose storage serves line after line
 * (see StdIO_ReadNextLineInto): on DICTLL_READ_LINE line->data is the line and line->size its
 * length.
 */
int DictLL_ReadNextLineInto(FILE *stream, ByteBuffer *line, char **name, char **value);

/*
 * Parses the first line of the buffer, up to its first "\n" or the end, and returns the
 * position just after that "\n" (or the end). *line gets the line without the "\n"; *name and
 * *value an assignment's name and value (escapes decoded, quotes removed), else NULL. A length
 * of 0 returns NULL with all three outputs NULL.
 */
const char *DictLL_ParseLine(const char *buffer, size_t length, char **line, char **name,
                             char **value);

/*
 * Appends one line: with a name, `name = "value"` with the value escaped, and "\n"; without a
 * name, the value verbatim and "\n" (comment, blank and other lines kept as read). False when
 * the buffer cannot grow.
 */
bool DictLL_FormatLine(ByteBuffer *buffer, const char *name, const char *value);

/*
 * True, with the stream after them, when the stream starts with the bytes EF BB BF. Otherwise
 * the stream is rewound to its start and false comes back; standard input is left alone.
 */
bool DictLL_SkipUtf8Bom(FILE *stream);

/* New NUL-terminated copy of length bytes. */
char *DictLLCopyToken(const char *bytes, size_t length);
}
