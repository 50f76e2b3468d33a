/*
 * Pieces of the code-set layer shared between its own files: the strict Unicode converters
 * and the system conversions of the current code set. Each appends to a ByteBuffer and, on
 * failure, leaves the buffer's size as it found it.
 */
#pragma once

#include <cstddef>

struct ByteBuffer;

/* UTF-8 to UTF-16LE; encoded surrogates and values from 0x110000 fail. */
bool CodeSetUtf8ToUtf16(const char *buf, size_t size, ByteBuffer *db);
/* UTF-16LE (or, with bigEndian, UTF-16BE) to UTF-8; odd sizes and unpaired surrogates fail. */
bool CodeSetUtf16ToUtf8Append(const char *buf, size_t size, bool bigEndian, ByteBuffer *db);
/* Room for extra more bytes after the size in use; false on overflow or failed growth. */
bool CodeSetReserve(ByteBuffer *db, size_t extra);

/* The current code set to UTF-16LE, and back; strict. */
bool CodeSetWin32MultiByteToUtf16(const char *buf, size_t size, ByteBuffer *db);
bool CodeSetWin32Utf16ToCurrent(const char *buf, size_t size, ByteBuffer *db);
