/*
 * Inside the digest library: the on-disk header, the digest handle and the steps the open,
 * the close and the child copy share.
 *
 * The header is sectors 0-7 of the digest disk, little-endian and packed; every byte outside
 * its fields is zero. Bitmaps: bit i is bit (i mod 8) of byte i / 8 of the bitmap region,
 * which on this little-endian system is also bit i of a BitVector read into its words.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/container/bufferPool.h"
#include "ruvedod/ops/digestLib.h"

struct BitVector;
struct CryptoHashAlg;
struct MXUserExclLock;

#define DIGESTLIB_LOG_PREFIX "DIGESTLIB-FILE : "

constexpr uint32_t kDigestMagic = 0xDCC0DEDCu;
constexpr uint32_t kDigestHeaderSectors = 8;
constexpr uint32_t kDigestDefaultBlockSize = 4096;
constexpr uint32_t kDigestDefaultChunkSize = 0x800000;
constexpr uint32_t kDigestWideEntrySize = 52;
constexpr uint64_t kDigestBufferSectors = 1280;
constexpr uint64_t kDigestWideBufferSectors = 8320;
constexpr uint64_t kDigestEntryAlignSectors = 128;

/* What DigestLibFileFlush writes. */
enum DigestFlushWhat : uint32_t {
   DIGEST_FLUSH_HEADER = 0x1,
   DIGEST_FLUSH_JOURNAL = 0x2,
   DIGEST_FLUSH_HASHES = 0x4,
};

#pragma pack(push, 1)
struct DigestHeader {
   uint32_t magic;
   uint32_t blockSize;
   uint32_t numHashBlocks;
   uint32_t coveredSectors;
   uint32_t contentID;
   uint8_t hashAlgorithm;
   uint8_t one;
   uint8_t entrySize;
   uint8_t valid;
   uint8_t hasFirstSector;
   uint8_t wideEntries;
   uint8_t pad1A[2];
   uint32_t numJournalChunks;
   uint32_t journalChunkSize;
   uint32_t uncoveredSectors;
   uint8_t pad28[4];
   uint64_t journalBitmapStart;
   uint64_t hashBitmapStart;
   uint64_t hashEntriesStart;
   uint64_t hashBitmapSectors;
   uint64_t journalBitmapSectors;
   uint32_t hashBitmapBytes;
   uint32_t journalBitmapBytes;
   uint64_t bufferSectors;
   uint64_t entrySectorsPerChunk;
   uint8_t firstSector[512];
   uint8_t pad26C[0x11];
   uint8_t extraFlag;
   uint8_t pad27E[4096 - 0x27E];
};
#pragma pack(pop)

static_assert(sizeof(DigestHeader) == 4096);
static_assert(offsetof(DigestHeader, magic) == 0x00);
static_assert(offsetof(DigestHeader, blockSize) == 0x04);
static_assert(offsetof(DigestHeader, numHashBlocks) == 0x08);
static_assert(offsetof(DigestHeader, coveredSectors) == 0x0C);
static_assert(offsetof(DigestHeader, contentID) == 0x10);
static_assert(offsetof(DigestHeader, hashAlgorithm) == 0x14);
static_assert(offsetof(DigestHeader, one) == 0x15);
static_assert(offsetof(DigestHeader, entrySize) == 0x16);
static_assert(offsetof(DigestHeader, valid) == 0x17);
static_assert(offsetof(DigestHeader, hasFirstSector) == 0x18);
static_assert(offsetof(DigestHeader, wideEntries) == 0x19);
static_assert(offsetof(DigestHeader, numJournalChunks) == 0x1C);
static_assert(offsetof(DigestHeader, journalChunkSize) == 0x20);
static_assert(offsetof(DigestHeader, uncoveredSectors) == 0x24);
static_assert(offsetof(DigestHeader, journalBitmapStart) == 0x2C);
static_assert(offsetof(DigestHeader, hashBitmapStart) == 0x34);
static_assert(offsetof(DigestHeader, hashEntriesStart) == 0x3C);
static_assert(offsetof(DigestHeader, hashBitmapSectors) == 0x44);
static_assert(offsetof(DigestHeader, journalBitmapSectors) == 0x4C);
static_assert(offsetof(DigestHeader, hashBitmapBytes) == 0x54);
static_assert(offsetof(DigestHeader, journalBitmapBytes) == 0x58);
static_assert(offsetof(DigestHeader, bufferSectors) == 0x5C);
static_assert(offsetof(DigestHeader, entrySectorsPerChunk) == 0x64);
static_assert(offsetof(DigestHeader, firstSector) == 0x6C);
static_assert(offsetof(DigestHeader, extraFlag) == 0x27D);

/* One open digest; a zeroed 4096-aligned allocation, the header image first. */
struct DigestHandle {
   DigestHeader header;
   DiskHandle disk;
   DiskHandle digestDisk;
   BitVector *hashBitmap;      /* loaded only while processed */
   BitVector *journalBitmap;
   uint64_t digestCapacity;    /* sectors of the digest disk */
   char *path;
   char *parentPath;           /* the digest disk's parent, when it has one */
   const CryptoHashAlg *sha1;
   const CryptoHashAlg *sha256;
   uint32_t openFlags;         /* as given, with OPEN_NOCIDUPDATE */
   uint32_t givenFlags;
   uint32_t value1;            /* the caller's two values: kept, not read here */
   uint32_t value2;
   bool normal;                /* the header was read and checked */
   MXUserExclLock *ioSema;     /* a semaphore of one for digest I/O */
   BufferPool bufferPool;      /* buffers of (bufferSectors + 8) * 512 bytes */
};

extern "C" {
DigestHandle *DigestLibAllocHandle(void);
void DigestLibFreeHandle(DigestHandle *digest);

/* Whether the open flags ask for the full opening that reads and checks the header. */
bool DigestLibIsNormalOpen(uint32_t flags);
/* Hash blocks of whole sectors, and journal chunks of whole hash blocks. */
bool DigestLibParamsAreSound(uint32_t blockSize, uint32_t chunkSize);

/*
 * A fresh header for a disk of capacity sectors: the parameters (or the defaults) unless
 * keepParams, the layout, the first sector of the disk when copyFirstSector, zeroed bitmaps
 * and the header written as valid. A disk of 2^32 sectors or more is refused with TOOLARGE
 * before anything is written: the header counts covered sectors in 32 bits.
 */
DigestLibError DigestLibFileInitHeader(const DigestLibCreateParams *params, uint64_t capacity,
                                       uint32_t contentID, uint8_t keepParams,
                                       uint8_t copyFirstSector, DigestHandle *digest);
DigestLibError DigestLibZeroBitmaps(DigestHandle *digest);
/* Writes what asks for (DigestFlushWhat); the header with valid. Nothing when read-only. */
DigestLibError DigestLibFileFlush(DigestHandle *digest, uint8_t valid, uint32_t what);
DigestLibError DigestLibFileReadBitmap(DigestHandle *digest, uint64_t startSector,
                                       uint64_t numSectors, BitVector *bitmap);
DigestLibError DigestLibFileWriteBitmap(DigestHandle *digest, uint64_t startSector,
                                        uint64_t numSectors, const BitVector *bitmap);
/* Reads sectors 0-7 of disk into header. */
RuveDodError DigestLibReadHeader(DiskHandle disk, DigestHeader *header);

/*
 * Throws stale hashes away: every set journal bit clears the hash bits of its chunk. Mode 1
 * first counts every chunk the disk's top link has allocated as journaled. A run is cut at
 * the number of journal chunks and one that starts past it ends the walk.
 */
DigestLibError DigestLibFileProcessJournal(DigestHandle *digest, uint32_t mode);
/* Clears hash bits [firstBlock, firstBlock + numBlocks) in the hash bitmap on disk. */
DigestLibError DigestLibReconcileHashBitmap(DigestHandle *digest, uint64_t firstBlock,
                                            uint64_t numBlocks);

/* Re-creates the digest disk as a new child of its parent digest, with a header for cid. */
DigestLibError DigestLibFileInitHeaderUnlinkAndRFP(const char *path, const char *parentPath,
                                                   uint32_t contentID, DigestHandle *digest);
/* Takes the new child digest's header (copied from the parent) for cid. */
DigestLibError DigestLibFileInitHeaderFromParent(DigestHandle *digest, uint32_t contentID);

/* Both act only on the virtual-volume back-end, which no file of this system uses. */
void DigestLibUpdateVmIdForDreenChain(const char *path, DiskHandle disk);
DigestLibError DigestLibUpdateVmId(DiskHandle disk, DiskHandle digestDisk, const char *path);
}
