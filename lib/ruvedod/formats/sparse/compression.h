/*
 * Compressed grains of hosted sparse extents: the table of algorithms, deflate and inflate over
 * scatter/gather vectors, the record a compressed grain is written as, and reading a record
 * back into a caller's vectors.
 *
 * A record is a header (the u64 disk sector of the grain when the extent carries stream
 * markers, then the u32 `size` of the compressed data), the zlib stream of the whole grain and
 * zero padding to a whole sector. On an encrypted disk the compressed data are sealed as one
 * keyed-data record bound to the grain's disk sector and to the 4-byte `size` field, which
 * keeps the plain compressed length; the seal's overhead follows from that length.
 */
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

struct CryptoKeyedData;

/* Algorithm ids of the header's `compressionAlgorithm`. */
enum CompressionAlgorithmId : uint32_t {
   COMPRESSION_NONE = 0,
   COMPRESSION_DEFLATE = 1,
};

/* What every failure inside zlib becomes: INVAL with detail 0xA00. */
#define COMPRESSION_ERROR_ZLIB ((RuveDodError)0xA0001)

/* Header bytes of a record with and without the stream marker's `lba`. */
#define COMPRESSION_MARKER_HEADER_BYTES 12u
#define COMPRESSION_PLAIN_HEADER_BYTES 4u

struct CompressionAlgorithm {
   uint32_t id;
   /* Extra bytes the compressed form of inputBytes may need beyond the input. */
   uint64_t (*bound)(uint64_t inputBytes);
   /* The elements as one stream into output; produced gets its length. */
   RuveDodError (*compress)(const struct iovec *input, uint32_t count, uint8_t *output,
                            uint64_t capacity, uint64_t *produced);
   /*
    * Inflates input, drops its first skipBytes, and fills the elements with what follows;
    * bytesFollowing are the bytes of the stream that come after the last element.
    */
   RuveDodError (*decompress)(const uint8_t *input, uint64_t inputBytes, uint64_t skipBytes,
                              const struct iovec *output, uint32_t count,
                              uint64_t bytesFollowing);
};

/* A record ready for writing: the buffer is 4096-aligned, length a multiple of 512. */
struct CompressionRecord {
   uint8_t *buffer;
   uint32_t length;
   uint64_t grainBytes;
};

/* (client data, grain bytes done, result). */
typedef void (*CompressionIOCallback)(void *clientData, uint64_t bytes, RuveDodError error);

/* The row of an algorithm id; NULL for "none" and for every unknown id. */
const CompressionAlgorithm *Compression_GetAlgorithm(uint32_t id);

/* Sectors the record of one grain may take at most, seal included when crypto is given. */
uint64_t Compression_MaxRecordSectors(const CompressionAlgorithm *entry,
                                      const CryptoKeyedData *crypto, uint64_t grainSectors);

/*
 * Compresses the grain held by the elements (grainSectors·512 bytes) into a new record; lba
 * is the grain's disk sector, written with markers and binding the seal. A failure hands
 * nothing out: COMPRESSION_ERROR_ZLIB when zlib fails, CRYPTO when the seal does.
 */
RuveDodError Compression_BuildRecord(const CompressionAlgorithm *entry, CryptoKeyedData *crypto,
                                     uint64_t lba, const struct iovec *input, uint32_t count,
                                     uint64_t grainSectors, bool markers,
                                     uint64_t *recordSectors, CompressionRecord **record);

/* Frees a record that was built but is not going to be written. */
void Compression_FreeRecord(CompressionRecord *record);

/*
 * Queues the record at fileSector. The callback runs exactly once: with the record's grain
 * bytes when the whole record was written, else 0, and the object library's result; the
 * record is freed after it.
 */
void Compression_WriteRecord(CompressionRecord *record, uint32_t handleId, uint64_t fileSector,
                             CompressionIOCallback callback, void *clientData);

/*
 * Reads the record at recordSector (never past endSector, the first sector behind the last
 * record) and inflates wantedBytes of the grain, after skipBytes, into the elements, which
 * stay the caller's until the callback. With markers the record's `lba` must be expectedLba.
 * recordSectors (optional) gets the record's length in sectors before the callback runs. The
 * callback runs exactly once with wantedBytes on success and 0 otherwise.
 */
void Compression_ReadGrain(const CompressionAlgorithm *entry, CryptoKeyedData *crypto,
                           uint32_t handleId, const struct iovec *output, uint32_t count,
                           uint64_t recordSector, uint64_t grainSectors, uint64_t endSector,
                           uint64_t *recordSectors, uint64_t skipBytes, uint64_t wantedBytes,
                           CompressionIOCallback callback, void *clientData,
                           uint64_t expectedLba, bool markers);
