/*
 * The NFC file back-end for virtual disks (NFC_DISK, NFC_RDM_DISK): the disk is opened, or
 * created as a transfer's destination, through the disk library calls of nfcRuveDod.h and
 * served by positioned sector I/O, queries and disk-database entries. A failure keeps the
 * RuveDodError in lastError and hands it packed in errDetail.
 *
 * One call goes round the wrapper table: the Create slot (NfcFileDskCreate), which makes a disk
 * of the disk-library create type a client names, calls RuveDod_CreateObjExtParams and
 * RuveDod_Create directly, because the table's create calls are one per kind of disk and
 * cannot carry every create type and allocation that the slot passes on.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcFile.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodError.h"

struct BitVector;
struct NfcSession;

/* What a disk handle knows of its disk. */
struct NfcFileDskInfo {
   uint64_t capacity;  /* sectors */
   uint64_t spaceUsed;
   uint32_t hwVersion; /* all ones: unknown */
   uint32_t cid;       /* content id, all ones: none */
   uint32_t parentCid; /* all ones: none */
   uint64_t chunkSize; /* sectors; delta disks */
   BitVector *bitmap;  /* owned; delta disks */
   uint64_t bitmapBits;
   uint64_t bitmapCursor;
   char *path; /* owned */
   uint64_t bitmapChunk; /* sectors per bit of the cached bitmap: the chunk it was fetched with */
};

/* The back-end handle: allocated zeroed by the open, freed by Close. */
struct NfcFileDskHandle {
   DiskHandle disk;
   NfcFileDskInfo *info; /* owned */
   uint32_t lastError;   /* RuveDodError of the last failing call */
   uint8_t opened;       /* the disk library has the disk open */
   uint8_t created;      /* this open made the disk; Close stamps the received content id */
   uint64_t curSector;   /* next sector of the stream */
   void *streamBuf;      /* stream buffer, made on first use */
   uint32_t bufFill;     /* sectors of the stream buffer consumed or filled */
   uint8_t metadataDone;
   uint32_t convFlags;
   uint8_t skipZeroAllowed; /* made here flat or thin: zero runs need not be written */
   uint32_t bufSectors;     /* stream buffer size in sectors */
   NfcSession *session;     /* the stream buffer is reserved against its quota */
   uint8_t streamReceived;  /* bufFill counts received sectors that Close still writes */
   uint32_t bufZeroTo;      /* the stream buffer's sectors below this are known to be zero */
};

/* Disk open flags when the request names none. */
inline constexpr uint32_t kNfcFileDskDefaultOpenFlags = 0x20A;
/* The stream buffer: 512 sectors, 256 KiB. */
inline constexpr uint32_t kNfcFileDskBufSectors = 512;
inline constexpr uint32_t kNfcFileDskNone = 0xFFFFFFFFu;

extern "C" {
extern const NfcFileOps NfcFileDskOps;

/* The full mapping of disk-library errors to NFC codes (the short one is in nfcRuveDod.h). */
NfcErrorCode NfcFileDskErrToNfcErr(RuveDodError error);

/*
 * Opens (and, for a destination with sizeOnCreate, first creates) the disk at path. *handle
 * is set at once, so the caller releases it with Close also after a failure. createdPath,
 * when given, receives the path of a disk made here.
 */
NfcErrorCode NfcFileDskOpenDisk(const char *path, const char *passphrase, void **handle,
                                NfcFileOpenParams *params, uint32_t diskOpenFlags,
                                char **createdPath, uint64_t *errDetail);
/*
 * Creates the destination disk of handle at path; with NFC_CONV_UNIQUE_NAME a name clash
 * tries "<stem>_<n><ext>", the extension taken from the last "." of the final component.
 */
NfcErrorCode NfcFileDskCreateDisk(NfcFileDskHandle *handle, const char *path,
                                  NfcFileOpenParams *params, char **createdPath,
                                  uint64_t *errDetail);
/* Clones a raw-device-mapping disk: the source is closed before the destination is made. */
RuveDodError NfcFileDskRdmClone(NfcFileDskHandle *src, const char *dstPath,
                                const NfcFileOpenParams *dstParams, RuveDodProgressFn progress,
                                void *progressData);

/* The slots the delta-disk table shares. */
NfcErrorCode NfcFileDskClose(void *handle, uint64_t *errDetail);
NfcErrorCode NfcFileDskStat(void *handle, uint64_t *size, uint64_t *second, uint64_t *errDetail);
}
