/*
 * Line input from stdio streams.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "misc/container/dynbuf.h"

/* Results of StdIO_ReadNextLine. */
#define STDIO_READ_ERROR 0
#define STDIO_READ_EOF 1
#define STDIO_READ_LINE 2

extern "C" {
/*
 * Reads one line, ended by "\n" or "\r" (not kept; so "\r\n" yields the line and then an empty
 * one). STDIO_READ_LINE with a new NUL-terminated *line (release with Mem_Free) and its length
 * in *length when given; STDIO_READ_EOF when the stream ended before any character; and
 * STDIO_READ_ERROR with errno set on a read error, on memory exhaustion (ENOMEM) or when a line
 * is longer than maxLength characters (E2BIG; 0 means no limit).
 */
int StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength, size_t *length);
/*
 * The same into the caller's buffer, which keeps its storage from one line to the next, so a
 * loop over a file allocates only for a line longer than those before. On STDIO_READ_LINE
 * buffer->data holds the line with a NUL after it and buffer->size its length; the caller
 * releases the buffer (and wipes it, when lines may hold secrets).
 */
int StdIO_ReadNextLineInto(FILE *stream, ByteBuffer *buffer, size_t maxLength);
}
