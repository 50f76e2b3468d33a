/*
 * The NFC file back-end for delta disks (NFC_DELTA_DISK): child disks whose content is only
 * the chunks allocated in the child itself. It serves the disk back-end's handle and slots
 * except Open, Read, Write, Clone and FinalizeCopiedChild.
 *
 * Its stream starts with the disk back-end's metadata chunk; every later chunk carries runs of
 * allocated chunks, found through the disk library's allocation bitmap, each prefixed by an
 * NfcFileDeltaDiskHdr. The bitmap of up to kNfcFileDeltaMaxBitmapBits chunks is cached in the
 * handle's info between Reads, together with the chunk size it was fetched with: a Read whose
 * buffer calls for another chunk size fetches a new bitmap from the current sector, because
 * the cached bits count chunks of the old size.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcFile.h"

/* The run header of a delta data chunk: little-endian, unaligned on the wire. */
#pragma pack(push, 1)
struct NfcFileDeltaDiskHdr {
   uint32_t magic;       /* kNfcFileDeltaMagic, written, not checked on receipt */
   uint64_t startSector;
   uint64_t numSectors;  /* the sectors follow; 0: an empty header that only shows progress */
};
#pragma pack(pop)
static_assert(sizeof(NfcFileDeltaDiskHdr) == 20, "the delta run header is 20 bytes");

inline constexpr uint32_t kNfcFileDeltaMagic = 0x24681357u;
/* The most chunks one allocation bitmap describes. */
inline constexpr uint64_t kNfcFileDeltaMaxBitmapBits = 0x2000000u;
/* The smallest payload that holds one 512-byte chunk and its header. */
inline constexpr uint64_t kNfcFileDeltaMinPayload = 512 + sizeof(NfcFileDeltaDiskHdr);

extern "C" {
extern const NfcFileOps NfcFileDeltaDskOps;

/* Disk open flags 0x20A with deltaOpenFlag, else 0x208; then the parent content id and chunk size. */
NfcErrorCode NfcFileDeltaDskOpen(const char *path, uint64_t reserved, const char *passphrase,
                                 void **handle, NfcFileOpenParams *params, char **createdPath,
                                 uint64_t *errDetail);
/* The metadata chunk first, then chunks of NfcFileDeltaDskReadData; 0 at the capacity. */
int64_t NfcFileDeltaDskRead(void *handle, void *buffer, uint64_t size);
/*
 * The runs of allocated chunks from curSector that fit in size payload bytes: bytes written,
 * 0 at the capacity, -1 with lastError on a failure or a size below kNfcFileDeltaMinPayload.
 */
int64_t NfcFileDeltaDskReadData(void *handle, void *payload, uint64_t size);
/* A metadata chunk as the disk back-end applies it, or a data chunk of runs: size, or -1. */
int64_t NfcFileDeltaDskWriteData(void *handle, const void *buffer, uint64_t size,
                                 NfcProgressFunc progress, void *progressData);
NfcErrorCode NfcFileDeltaDskCloneChild(void *handle, const char *destPath,
                                       NfcFileOpenParams *destParams, NfcProgressFunc progress,
                                       void *progressData, uint64_t *errDetail);
NfcErrorCode NfcFileDeltaDskFinalizeCopiedChild(void *handle, NfcProgressFunc progress,
                                                void *progressData, uint64_t *errDetail);
}
