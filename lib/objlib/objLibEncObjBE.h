/*
 * The "encobj" back-end's records: an encrypted layer over a lower object.
 *
 * The lower object holds an 80-byte header at 0 (zeros up to 4096), the text of a key safe
 * that seals the data key at 4096, zeros up to the data start D (a multiple of 4096), and then
 * the data: byte x of the object is stored at D + x, in 4096-byte units of eight 512-byte
 * sectors, each sector encrypted under the object's keyed data with the lower offset / 512 as
 * its number. A stored sector of zeros reads as zeros. All integers are little-endian; the u64
 * fields at 12, 20 and 28 are not aligned, so the header is only ever handled as its bytes.
 *
 * An object opened without a key ring has its header read unchecked and no data key: its
 * sizes, data offset and pass-through operations work, its I/O, truncation and key query
 * answer 20.
 */
#pragma once

#include <cstdint>

#include "objlib/objLibTypes.h"

struct CryptoKey;
struct CryptoKeyedData;
struct KeySafeUserRing;

#define ENCOBJ_HEADER_SIZE 80u
#define ENCOBJ_UNIT_SIZE 4096u
#define ENCOBJ_MAX_OFFSET 10485760u /* the largest data start and key-safe size accepted */

/* Byte offsets of the header fields. */
enum {
   ENCOBJ_OFF_MAGIC = 0,
   ENCOBJ_OFF_VERSION = 8,
   ENCOBJ_OFF_DATA_START = 12,
   ENCOBJ_OFF_LOGICAL_SIZE = 20,
   ENCOBJ_OFF_TEXT_SIZE = 28,
   ENCOBJ_OFF_KIND = 36,
   ENCOBJ_OFF_HASH = 40,
   ENCOBJ_OFF_HASH_INPUT = 72,
};
#define ENCOBJ_HASH_SIZE 32u

/* The back-end's own failure: a bad header, key safe or crypto operation. */
#define ENCOBJ_FAILURE static_cast<ObjLibError>(20)

typedef uint32_t EncObjKind;
enum {
   ENCOBJ_KIND_UNKNOWN = 0,
   ENCOBJ_KIND_GENERIC = 1,
   ENCOBJ_KIND_VMEM = 2,
   ENCOBJ_KIND_VMSS = 3,
   ENCOBJ_KIND_VMSN = 4,
   ENCOBJ_KIND_NVRAM = 5,
   ENCOBJ_KIND_VMFD = 6,
   ENCOBJ_KIND_COUNT = 7,
};

/* The 80 stored header bytes, followed in memory by the key-safe text and a zero byte. */
struct EncObjHeader {
   uint8_t raw[ENCOBJ_HEADER_SIZE];
};

inline uint64_t EncObjHeader_Get64(const EncObjHeader *h, uint32_t offset) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; i--) {
      v = (v << 8) | h->raw[offset + i];
   }
   return v;
}
inline void EncObjHeader_Set64(EncObjHeader *h, uint32_t offset, uint64_t v) {
   for (int i = 0; i < 8; i++) {
      h->raw[offset + i] = static_cast<uint8_t>(v >> (8 * i));
   }
}
inline uint32_t EncObjHeader_Get32(const EncObjHeader *h, uint32_t offset) {
   return static_cast<uint32_t>(h->raw[offset]) | static_cast<uint32_t>(h->raw[offset + 1]) << 8 |
          static_cast<uint32_t>(h->raw[offset + 2]) << 16 |
          static_cast<uint32_t>(h->raw[offset + 3]) << 24;
}
inline void EncObjHeader_Set32(EncObjHeader *h, uint32_t offset, uint32_t v) {
   for (int i = 0; i < 4; i++) {
      h->raw[offset + i] = static_cast<uint8_t>(v >> (8 * i));
   }
}
inline char *EncObjHeader_Text(EncObjHeader *h) {
   return reinterpret_cast<char *>(h + 1);
}

struct EncObjCryptoState {
   EncObjHeader *header;        /* with the key-safe text after it */
   CryptoKey *key;              /* NULL when opened without a key ring */
   uint32_t unitSize;
   CryptoKeyedData *keyedData;  /* NULL when opened without a key ring */
};

struct EncObjBEObject {
   ObjLibObject head;
   uint64_t openFlags;
   EncObjCryptoState state;
   uint32_t lowerId;
};

extern "C" {
/* The path without the back-end's "encobj://" prefix (the path itself when it has none). */
const char *EncObjStripURI(const char *path);
/* The kind of a namespace path: by the extension of its base name, exactly; 1 for others. */
EncObjKind EncObjKindFromPath(const char *path);
/* The kind's name; NULL above 6. */
const char *EncObjKindName(EncObjKind kind);
/* The first 4096-byte boundary at or after the end of a key-safe text of `size` bytes at 4096. */
uint64_t EncObjDataStart(uint64_t textSize);

/* A header of 80 + textSize bytes (and a zero byte), zero-filled; free with EncObjFreeHeader. */
EncObjHeader *EncObjAllocHeader(uint64_t textSize);
void EncObjFreeHeader(EncObjHeader *header);

ObjLibError EncObjComputeKeyedHash(const CryptoKey *key, EncObjHeader *header);
/*
 * Reads and checks the header of the lower object; with a ring the key safe is unsealed (its
 * key to *key when asked for) and the keyed hash verified.
 */
ObjLibError EncObjReadHeader(uint32_t lowerId, KeySafeUserRing *ring, CryptoKey **key,
                             EncObjHeader **header);
/* Stores D from S, with a key the keyed hash, and writes the first D bytes of the object. */
ObjLibError EncObjWriteHeader(uint32_t lowerId, const CryptoKey *key, EncObjHeader *header);
}
