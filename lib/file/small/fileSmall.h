/*
 * Small whole files: one reader and one atomic writer for the files that the library keeps or
 * consults whole (host information, the registry store, the IP cache ...).
 *
 * Files under /proc and /sys report a size of 0 or 4096 whatever they hold, so the reader
 * never asks for the size: it reads until end of file or the caller's limit.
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
uint32_t File_ReadSmall(const char *path, size_t maxBytes, uint8_t **data, size_t *length);
/* The same, telling in *openFailed whether the error (if any) came from opening the file. */
uint32_t File_ReadSmallOpen(const char *path, size_t maxBytes, uint8_t **data, size_t *length,
                            bool *openFailed);
/*
 * The same for a caller that takes the whole file or nothing: a file of more than maxBytes
 * fails with ERROR_FILE_TOO_LARGE instead of being cut. The error returned is also left as
 * the last error.
 */
uint32_t File_ReadSmallWhole(const char *path, size_t maxBytes, uint8_t **data, size_t *length);

/* Where File_WriteSmallAtomic stopped. */
enum FileSmallWriteStep {
   FILE_SMALL_WRITE_DONE = 0,
   FILE_SMALL_WRITE_TEMPORARY = 1, /* creating, writing, syncing or closing the temporary */
   FILE_SMALL_WRITE_RENAME = 2,    /* renaming it over the file */
};

/*
 * Replaces the file with the bytes so that a crash at any moment leaves the old or the new
 * contents under the name: they go into a temporary beside it, which is synced to the medium,
 * renamed over the file, and then the directory is synced so that the new name survives too
 * (a directory that cannot be synced does not fail the replacement).
 *
 * The temporary is the given name, truncated if it exists, or when temporary is NULL
 * "<path>.tmp.<pid>.<n>", which must not exist. Returns 0, or the Win32 error of the step that
 * failed, *failed (may be NULL) saying which. A temporary that could not be written is
 * removed, and so is a generated one that could not be renamed; a named one that could not be
 * renamed is left for the caller to keep or remove.
 */
uint32_t File_WriteSmallAtomic(const char *path, const char *temporary, const void *data,
                               size_t length, FileSmallWriteStep *failed);
}
