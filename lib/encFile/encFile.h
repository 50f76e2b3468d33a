/*
 * Encrypted files: a byte stream kept in an ordinary file as fixed-size records, each with its
 * own IV and keyed MAC, behind the FileIO-like calls below. Record 0 holds the plain 48-byte
 * header; record k >= 1 holds the stream bytes [(k - 1) * D, k * D). All numbers are
 * little-endian. Without a key a handle is a plain pass-through to FileIO, so the same handle
 * type serves plain files.
 *
 * Compressed files (flag bit 0) keep their stream as frames, one per write call: u64 raw
 * length, u64 stored length, then the FastLZ-compressed bytes (or the raw ones when they do not
 * shrink or are fewer than 16). They are written and read sequentially from the start.
 *
 * A handle has no lock; its callers serialise their calls.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/fileIO.h"

struct CryptoKey;
struct CryptoKeyedHash;
struct CryptoKeyedHashInstance;

/* FileIO results 0 to 11, then the container's own codes. */
typedef uint32_t EncFileResult;
inline constexpr EncFileResult ENCFILE_ERROR_BADMAGIC = 12;
inline constexpr EncFileResult ENCFILE_ERROR_BADVERSION = 13;
inline constexpr EncFileResult ENCFILE_ERROR_BADMAC = 14;
inline constexpr EncFileResult ENCFILE_ERROR_NOMEM = 15;
inline constexpr EncFileResult ENCFILE_ERROR_CORRUPT = 16;
inline constexpr EncFileResult ENCFILE_ERROR_CRYPTO = 17;
inline constexpr EncFileResult ENCFILE_ERROR_NEEDKEY = 18;

inline constexpr uint32_t ENCFILE_MAGIC = 0x8943dd9e;
inline constexpr uint32_t ENCFILE_MAX_VERSION = 2;
inline constexpr uint32_t ENCFILE_MIN_DATA_SIZE = 16;
inline constexpr uint32_t ENCFILE_MAX_DATA_SIZE = 0x40000;
inline constexpr uint32_t ENCFILE_MAX_EXTRA_SIZE = 4096;
inline constexpr uint32_t ENCFILE_MAC_SIZE = 16;
inline constexpr uint32_t ENCFILE_RECORD_SIZE = 4096; /* of new files */

/* Create flags, kept in the header's flags. */
inline constexpr uint32_t ENCFILE_FLAG_COMPRESSED = 0x1;
inline constexpr uint32_t ENCFILE_FLAG_NOMAC = 0x2;

/* The head of a compressed frame. */
inline constexpr uint32_t ENCFILE_FRAME_HEAD_SIZE = 16;

/* The header as it lies at file offset 0 (x86-64 is little-endian, as the format). */
struct EncFileHeader {
   uint32_t magic;
   uint32_t version;
   uint32_t dataSize;   /* D */
   uint32_t ivSize;     /* I */
   uint32_t macSize;    /* M */
   uint32_t extraSize;  /* X */
   uint64_t size;       /* of the stored stream */
   uint64_t uncompressedSize;
   uint32_t flags;
   uint32_t zero;
};
static_assert(sizeof(EncFileHeader) == 48, "the header is 48 bytes");

struct EncFileBlockState {
   uint8_t loaded;
   uint8_t dirty;
   uint64_t block;
   uint8_t *plain;   /* D bytes */
   uint8_t *record;  /* R bytes; the areas below point into it */
   uint8_t *iv;
   uint8_t *mac;
   uint8_t *extra;
};

struct EncFile {
   FileIODescriptor fd;      /* first: a handle without key is used as this descriptor */
   uint64_t physicalPos;     /* ENCFILE_POS_UNKNOWN when not known */
   uint64_t pos;             /* in the stored stream */
   CryptoKey *key;           /* private clone; NULL for a plain file */
   const CryptoKeyedHash *keyedHash;
   CryptoKeyedHashInstance *macState; /* keyed once with the key's bytes, for every record */
   uint8_t *chainIV;         /* the IV of the next record written */
   size_t chainIVLength;
   EncFileHeader header;
   uint8_t headerDirty;
   uint64_t recordSize;      /* R */
   uint64_t recordCount;     /* header record included */
   EncFileBlockState block;
   uint64_t uncompressedPos; /* the caller's position in a compressed file */
   uint8_t *decompBase;
   uint8_t *decompCursor;
   uint64_t decompCapacity;
   uint64_t decompRemaining;
};

inline constexpr uint64_t ENCFILE_POS_UNKNOWN = ~0ull;

extern "C" {

/*
 * Opens or creates path; access always gets the read bit. With a key the file is the
 * container (a new one written at once as its header record); without one an encrypted file
 * gives 18 and anything else opens as a plain file. On failure *handle is NULL.
 */
EncFileResult EncFile_OpenEx(EncFile **handle, const char *path, uint32_t access,
                             FileIOAction action, uint32_t createFlags, const CryptoKey *key);
EncFileResult EncFile_Open(EncFile **handle, const char *path, uint32_t access,
                           FileIOAction action, const CryptoKey *key);

/* At the current position; done (may be NULL) counts the bytes moved even on failure. */
EncFileResult EncFile_Read(EncFile *handle, void *buffer, size_t length, size_t *done);
EncFileResult EncFile_Write(EncFile *handle, const void *buffer, size_t length, size_t *done);

/* whence 0 start, 1 current, 2 end. The new position, or -1. */
int64_t EncFile_Seek(EncFile *handle, int64_t offset, int whence);
/*
 * A shorter size keeps the file's length (records beyond the end stay); a longer one writes a
 * zero byte at size - 1. A compressed file takes only its current size (else false with last
 * error ERROR_NOT_SUPPORTED).
 */
bool EncFile_Truncate(EncFile *handle, uint64_t size);
/* The stream size (uncompressed for a compressed file), or -1. */
int64_t EncFile_GetSize(EncFile *handle);
/* Writes the dirty block, then a dirty header. */
EncFileResult EncFile_Commit(EncFile *handle);
/* Commits and closes; the handle is gone either way. 0, or -1 when either failed. */
int EncFile_Close(EncFile *handle);

/* The text of a result with its message id; FileIO's for codes below 12. */
const char *EncFile_ErrorMessageWithId(EncFileResult result);
/* The same text without its message id. */
const char *EncFile_ErrorMessage(EncFileResult result);

/* The frame path of compressed files; EncFile_Read and EncFile_Write hand calls to them. */
EncFileResult EncFileReadCompressed(EncFile *handle, void *buffer, size_t length, size_t *done);
EncFileResult EncFileWriteCompressed(EncFile *handle, const void *buffer, size_t length,
                                     size_t *done);
}
