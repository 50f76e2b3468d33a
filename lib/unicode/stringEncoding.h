/*
 * The StringEncoding values by which every layer names an encoding; a leaf header, so that a
 * module can name encodings without depending on the Unicode calls.
 */
#pragma once

#include <cstdint>

typedef int32_t StringEncoding;

#define STRING_ENCODING_DEFAULT  (-1) /* the process's current encoding */
#define STRING_ENCODING_UNKNOWN  (-2)
#define STRING_ENCODING_UTF8       0
#define STRING_ENCODING_UTF16_LE   1
#define STRING_ENCODING_UTF16_BE   2
#define STRING_ENCODING_UTF16      3
#define STRING_ENCODING_UTF32_LE   4
#define STRING_ENCODING_UTF32_BE   5
#define STRING_ENCODING_UTF32      6
#define STRING_ENCODING_US_ASCII   7
#define STRING_ENCODING_ISO_8859_1 8
#define STRING_ENCODING_WINDOWS_1252 35
#define STRING_ENCODING_SHIFT_JIS  27
/* Values are valid below this bound. */
#define STRING_ENCODING_LIMIT 324
