/*
 * Buffered streams of the C runtime opened by UTF-8 path.
 */
#pragma once

#include <cstdio>

extern "C" {
/* Opens path with an fopen mode; NULL on failure, with errno and the Win32 last error set. */
FILE *File_OpenStdio(const char *path, const char *mode);
}
