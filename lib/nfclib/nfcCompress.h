/*
 * NFC data compression: the types on the wire, the output bound a sender reserves, the
 * dispatch to the three codecs of misc/codec/compress.h (zlib deflate at level 1 in the zlib
 * stream format, FastLZ, SkipZ), and the checks that a read reply delivers what was asked.
 *
 * Every codec failure is a false result with one error line; callers turn it into
 * NFC_COMPRESSION_ERROR. All functions are pure over caller buffers and safe on any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/codec/compress.h"
#include "nfclib/nfcErr.h"
#include "nfclib/nfcMsg.h"

enum NfcCompressionType : uint32_t {
   NFC_COMPRESSION_NONE = 0,
   NFC_COMPRESSION_ZLIB = 1,
   NFC_COMPRESSION_FASTLZ = 2,
   NFC_COMPRESSION_SKIPZ = 3,
};

extern "C" {
/*
 * Bytes a sender reserves to compress inputLength bytes with type: the input plus the type's
 * overhead (0 for unknown types). When that does not fit in 32 bits: an error line, *overflow
 * set (when given) and 0.
 */
uint32_t NfcFssrvrCompressOutputMaxSize(uint32_t type, uint32_t inputLength, bool *overflow);

/*
 * Compresses inputLength bytes into output (outputSize bytes); *outputLength gets the
 * compressed size. zlib refuses an empty input silently; FastLZ needs at least the bound above;
 * SkipZ needs inputLength + 8 bytes.
 */
bool NfcFssrvrCompress(uint32_t type, const void *input, size_t inputLength, void *output,
                       size_t outputSize, size_t *outputLength);
/* Decompresses into output; *outputLength (when given) gets the decompressed size. */
bool NfcFssrvrDecompress(uint32_t type, const void *input, size_t inputLength, void *output,
                         size_t outputSize, size_t *outputLength);

/*
 * Checks the header that follows a read reply against the request, before any data is
 * received: the data must be plain (0) or compressed with the type asked, else
 * NFC_SESSION_ERROR (data is never decompressed where it was received); it may not exceed the
 * length asked (NFC_INVALID_ARGUMENT); and plain data must fill the length asked unless the
 * caller asked for the data as received (NFC_SESSION_ERROR).
 */
NfcErrorCode NfcFssrvrCheckReadHeader(const NfcIoReadHeader *header, uint32_t askedType,
                                      bool callerCompressed, uint32_t lengthAsked);
/* Decompresses read data into the caller's buffer; false unless exactly lengthAsked bytes come out. */
bool NfcFssrvrDecompressRead(uint32_t type, const void *input, size_t inputLength, void *output,
                             size_t lengthAsked);
}
