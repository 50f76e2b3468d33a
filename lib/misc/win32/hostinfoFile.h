/*
 * Reading the small text and table files through which the kernel reports host facts
 * (/proc, /sys, /etc/machine-id).
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/*
 * Reads at most maxBytes of the file into a new buffer (*data, released with Mem_Free, always
 * followed by a NUL that *length does not count). Returns 0, or the Win32 error of the open or
 * read that failed (2 for a missing file, 5 for one the caller may not read), with *data NULL.
 * Reads stop early at end of file; interrupted reads are repeated.
 */
uint32_t HostinfoReadSmallFile(const char *path, size_t maxBytes, uint8_t **data, size_t *length);

/* The value of an environment variable when set and not empty, else fallback. */
const char *HostinfoPathFromEnv(const char *variable, const char *fallback);

/* Removes white space at the end of a NUL-terminated text in place. */
void HostinfoTrimTrailingSpace(char *text);
}
