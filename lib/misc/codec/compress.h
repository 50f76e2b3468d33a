/*
 * The compression codecs of the NFC data path, behind one header: FastLZ (fastlz.h), SkipZ and
 * zlib deflate at level 1 in the zlib stream format.
 *
 * SkipZ is the library's own format for data with runs of zeros (little-endian):
 *    +0  u64 total, the uncompressed length
 *    then either exactly total raw bytes (the raw form: stream length - 8 == total),
 *    or records {u32 offset, u32 length, length data bytes} in increasing, non-overlapping
 *    offset order; every byte that no record covers is zero.
 *
 * Every codec failure is a false result with one error line. The lines go through a log hook
 * that the NFC library installs, so that they carry its prefixes and obey its level; until a
 * hook is installed they are dropped. All functions are pure over caller buffers and safe on
 * any thread.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "misc/codec/fastlz.h"

#define NFC_SKIPZ_HEADER_SIZE 8u

extern "C" {
/* Where the codecs' error and verbose lines go; either may be NULL to drop that kind. */
typedef void (*CodecLogFn)(const char *fmt, va_list args);
struct CodecLogHooks {
   CodecLogFn error;
   CodecLogFn verbose;
};
/* Installs a copy of *hooks (NULL drops every line). Set it before codecs run on threads. */
void Codec_SetLogHooks(const CodecLogHooks *hooks);

/* For the codecs themselves: the calls through the hooks. */
void CodecLogError(const char *fmt, ...);
void CodecLogVerbose(const char *fmt, ...);

/*
 * Drops the zero runs of at least 16 bytes, scanning in 8-byte words (a shorter tail counts as
 * data). output must hold inputLength + 8 bytes; data without such a run, or records that would
 * save nothing, give the raw form.
 */
bool NfcFssrvrCompressSkipZ(const uint8_t *input, size_t inputLength, uint8_t *output,
                            size_t outputSize, size_t *outputLength);
/* Decompresses into output; *outputLength (when given) gets the announced total. */
bool NfcFssrvrDecompressSkipZ(const void *input, size_t inputLength, void *output,
                              size_t outputSize, size_t *outputLength);

/*
 * zlib at level 1. Compression refuses a NULL or empty input silently; both directions refuse
 * buffers over 4 GiB. Decompression accepts a stream that ends early when all input was used.
 */
bool NfcFssrvrCompressZlib(const uint8_t *input, size_t inputLength, uint8_t *output,
                           size_t outputSize, size_t *outputLength);
bool NfcFssrvrDecompressZlib(const uint8_t *input, size_t inputLength, uint8_t *output,
                             size_t outputSize, size_t *outputLength);
}
