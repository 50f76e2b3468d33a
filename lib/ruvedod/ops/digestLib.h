/*
 * Digest disks: the hash disk kept beside a disk. It holds one hash per block of the disk's
 * contents, a bitmap of the hashes that are valid and a journal bitmap of the regions whose
 * hashes are stale. This library opens, checks, repairs, re-creates, copies and closes it;
 * the hashes themselves are written by the software that uses the digest.
 *
 * The DigestLib_ calls answer with the digest codes below; the disk library folds a failure
 * into DIGEST.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

struct DigestHandle;

typedef uint32_t DigestLibError;

enum DigestLibErrorCode : uint32_t {
   DIGESTLIB_SUCCESS = 0,
   DIGESTLIB_MEM = 1,
   DIGESTLIB_IO = 2,
   DIGESTLIB_CRYPTO = 3,
   DIGESTLIB_FAILED = 4,
   DIGESTLIB_CANCELLED = 5,
   DIGESTLIB_FILENOTFOUND = 6,
   DIGESTLIB_RUVEDODERROR = 7,
   DIGESTLIB_INVALID = 8,
   DIGESTLIB_TOOLARGE = 9,
   DIGESTLIB_UNKNOWN = 10,
};

/* Optional creation parameters of a digest; a NULL record means the defaults. */
struct DigestLibCreateParams {
   uint32_t journalChunkSize; /* bytes; default 0x800000 */
   uint32_t hashBlockSize;    /* bytes; default 4096 */
   uint8_t hashAlgorithm;     /* 1 SHA-1, any other SHA-256; default 1 */
   uint8_t wideEntries;       /* 52-byte entries; default 0 */
   uint8_t extraFlag;         /* stored at 0x27D; default 0 */
};

extern "C" {
/*
 * Opens the digest disk at path for the disk. With OPEN_NOCHANGETRACK and without
 * OPEN_MULTIWRITER no digest is opened: SUCCESS and *out NULL. A read-write opening repairs
 * a bad header; a read-only one keeps it. value1 and value2 are kept in the handle.
 */
DigestLibError DigestLib_FileOpen(const char *path, DiskHandle disk, uint32_t openFlags,
                                  uint32_t value1, uint32_t value2, DigestHandle **out);
/* Closes the digest disk and frees the handle: SUCCESS or the first error. */
DigestLibError DigestLib_FileClose(DigestHandle *digest);
/* Deletes a digest disk by its path; RUVEDODERROR when that fails. */
DigestLibError DigestLib_FileUnlink(const char *path);
/*
 * Copies the parent digest's metadata (its header and bitmaps) to the start of a new child
 * digest disk; a parent digest locked by another opener gives the child a fresh header.
 */
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t newCID, DiskHandle childDigest,
                                             DigestHandle *parent, uint64_t capacity);
/* Sectors a digest with the handle's parameters needs for a disk of capacity sectors. */
DigestLibError DigestLib_FileEstimateSize(DigestHandle *digest, uint64_t capacity,
                                          uint64_t *sectors);
/* The digest disk's own handle; NULL for a NULL digest. */
DiskHandle DigestLib_FileGetDiskHandle(DigestHandle *digest);
/* The English text of a code; "Unknown digest error" for a code outside the table. */
const char *DigestLib_Err2String(DigestLibError code);
/* The localisable identifier of a code: "msg.digest." and its word. */
const char *DigestLib_Err2MsgId(DigestLibError code);

/*
 * Whether the disk names a digest ("digestFilename") whose disk is open; INVAL when it names
 * one that is not open.
 */
RuveDodError RuveDod_HasDigestAndOpened(DiskHandle handle, uint8_t *hasDigest);
}
