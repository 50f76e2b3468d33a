/*
 * Operations on UTF-8 strings counted in code points: indexes and lengths are code-point
 * counts, and a length of -1 means up to the end. New strings are heap blocks, released with
 * Mem_Free. The search and substring operations stop the process on invalid UTF-8 (a caller
 * error); the comparison answers -1 instead.
 */
#pragma once

#include <sys/types.h>

extern "C" {
/* Code points of the string, -1 when it is not valid UTF-8. */
ssize_t Unicode_Length(const char *str);
char *Unicode_Substr(const char *str, ssize_t start, ssize_t length);
char *Unicode_ReplaceRange(const char *destination, ssize_t destinationStart,
                           ssize_t destinationLength, const char *source, ssize_t sourceStart,
                           ssize_t sourceLength);
/* Concatenation of the arguments up to a NULL one; a NULL first argument gives NULL. */
char *Unicode_Join(const char *first, ...);
char *Unicode_Format(const char *fmt, ...);
/* -1, 0 or 1 in code-point order; with ignoreCase both sides are simply case-folded. */
int Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length,
                         const char *str2, ssize_t str2Start, ssize_t str2Length,
                         bool ignoreCase);
/* Index of the first (last) occurrence of the search range inside the range, or -1. */
ssize_t Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                  const char *strToFind, ssize_t strToFindStart,
                                  ssize_t strToFindLength);
ssize_t Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                      const char *strToFind, ssize_t strToFindStart,
                                      ssize_t strToFindLength);
}
