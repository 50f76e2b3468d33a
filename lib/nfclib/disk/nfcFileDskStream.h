/*
 * The stream form of a disk, as it travels between two file servers: every chunk starts with
 * a chunk header; the first chunk carries the disk-database entries (and a few generated
 * ones), every later one the sectors from 0 to the capacity as runs, zero sectors left out.
 *
 * All fields are little-endian, which is the host order here; the records are copied in and
 * out of the byte stream, never addressed in place, since nothing in the stream is aligned.
 * Bytes the encoder does not fill (reserved fields, the terminator's magic) are zero, so no
 * stale buffer contents reach the wire. Magics are written, never checked on receipt.
 */
#pragma once

#include <bit>
#include <cstdint>

#include "nfclib/disk/nfcFileDsk.h"

static_assert(std::endian::native == std::endian::little,
              "the stream records are copied in host order");

#define NFC_FILE_DSK_STREAM_MAGIC 0x87654321u
#define NFC_FILE_DSK_DDB_MAGIC 0xdeadbeefu
#define NFC_FILE_DSK_RUN_MAGIC 0x12345678u
/* Bit 15 of a run's count: the run carries its sectors. */
#define NFC_FILE_DSK_RUN_DATA 0x8000u
#define NFC_FILE_DSK_RUN_COUNT_MASK 0x7FFFu

#pragma pack(push, 1)
/* At the start of every chunk. */
struct NfcFileDskStreamHdr {
   uint32_t magic;
   uint8_t isMetadata;
   uint8_t reserved[3];
};
/* One disk-database entry: the key and the value follow, each with its NUL. idLen 0 ends. */
struct NfcFileDskDDBEntry {
   uint32_t magic;
   uint32_t idLen;
   uint32_t valLen;
};
/* One run: countFlags' low 15 bits count sectors; a data run's sectors follow. */
struct NfcFileDskRunHdr {
   uint32_t magic;
   uint16_t countFlags;
   uint16_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(NfcFileDskStreamHdr) == 8);
static_assert(sizeof(NfcFileDskDDBEntry) == 12);
static_assert(sizeof(NfcFileDskRunHdr) == 8);

/* A zero run holds at most this many sectors. */
inline constexpr uint32_t kNfcFileDskZeroRunMax = 64;
/* Each Read and Write gives up its pass (or reports progress) after this long. */
inline constexpr uint64_t kNfcFileDskStreamDeadlineUs = 15000000;

extern "C" {
/* Microseconds of the monotonic clock the stream deadlines use. */
uint64_t NfcFileDskNowUs(void);
/* Test hook: the stream deadlines read clock from now on; NULL restores the system clock. */
typedef uint64_t (*NfcFileDskClockFn)(void);
void NfcFileDskSetClockForTest(NfcFileDskClockFn clock);

/*
 * Makes h's stream buffer (bufSectors * 512 bytes) against its session's stream quota unless
 * it has one; false with lastError 24 (the quota or memory refused).
 */
bool NfcFileDskAllocateBuf(NfcFileDskHandle *h, const char *tag);

/* Writes the chunk header at buffer. */
void NfcFileDskPutStreamHdr(void *buffer, bool isMetadata);

/*
 * Encodes key=value at destination when its 12 + idLen + valLen bytes fit in space; answers
 * the bytes used, 0 (nothing written) when it does not fit.
 */
uint64_t NfcFileDskEncodeDDBEntry(uint8_t *destination, uint64_t space, const char *key,
                                  const char *value);
/*
 * The metadata payload of h's disk into buffer: its entries and the terminator. Sets
 * metadataDone and answers the bytes used; what it cannot get it leaves out. Only a buffer
 * shorter than the terminator's 12 bytes is refused: -1 with lastError INVAL.
 */
int64_t NfcFileDskReadMetaData(NfcFileDskHandle *h, uint8_t *buffer, uint64_t size);
/* Applies a received metadata payload to h's disk: size, or -1 with lastError. */
int64_t NfcFileDskWriteMetaData(NfcFileDskHandle *h, const uint8_t *payload, uint64_t size);

/*
 * The next data payload of h's disk into buffer: the bytes written, 0 at the capacity, -1
 * with lastError on a disk failure or a buffer that cannot hold one sector with its run.
 */
int64_t NfcFileDskReadData(NfcFileDskHandle *h, uint8_t *buffer, uint64_t size);
/*
 * Decodes a received data payload into h's disk: size, or -1 with lastError on a disk
 * failure, malformed runs, runs past the capacity or a progress callback that said stop.
 * Sectors short of a full buffer stay buffered for the next payload or for Close.
 */
int64_t NfcFileDskWriteData(NfcFileDskHandle *h, const uint8_t *payload, uint64_t size,
                            NfcProgressFunc progress, void *progressData);
/* Writes the received sectors still in h's stream buffer; SUCCESS when there are none. */
RuveDodError NfcFileDskFlushStream(NfcFileDskHandle *h);
}
