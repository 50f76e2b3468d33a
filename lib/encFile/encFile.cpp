/*
 * The encrypted-file container: one cached block, the cached physical position, records of
 * D data bytes + I IV bytes + M MAC bytes + X zero bytes. A record's MAC is HMAC-SHA-1-128
 * keyed with the raw key bytes over the block number as LE64 and the record's first D + I
 * bytes, so a record moved to another place does not verify there. Each data record is CBC
 * encrypted under the chain IV, which then becomes its last ciphertext block.
 */
#include "encFile/encFile.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedHash.h"
#include "platform/platformError.h"

namespace {

const char kMacRow[] = "HMAC-SHA-1-128";

bool IsCompressed(const EncFile *h) {
   return (h->header.flags & ENCFILE_FLAG_COMPRESSED) != 0;
}

uint64_t DataSize(const EncFile *h) {
   return h->header.dataSize;
}

// Rounds up without forming a + b - 1, which could overflow: 5000 bytes in blocks of 4064 give 2.
// Zero bytes give zero blocks.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
   return a / b + (a % b != 0 ? 1 : 0);
}

// Keeps out-of-memory distinct for the caller; the other crypto failures collapse into one code.
EncFileResult FromCrypto(CryptoError error) {
   return error == CRYPTO_ERROR_NOMEM ? ENCFILE_ERROR_NOMEM : ENCFILE_ERROR_CRYPTO;
}

// Works on the record buffer as it stands, so the ciphertext and the IV area must both be final
// before a write calls it, and freshly read before a check calls it. The result goes to mac, which
// needs macSize bytes of room.
EncFileResult EncFileComputeMAC(EncFile *h, uint64_t block, uint8_t *mac) {
   uint8_t number[8];
   // Shifting fixes the byte order whatever the host's is: block 258 becomes 02 01 followed by six
   // zero bytes.
   for (int i = 0; i < 8; i++) {
      number[i] = static_cast<uint8_t>(block >> (8 * i));
   }
   const CryptoKeyedHashSegment segments[] = {
      {number, sizeof number},
      {h->block.record, DataSize(h) + h->header.ivSize},
   };
   const CryptoError error = CryptoKeyedHash_ComputeKeyed(h->keyedHash, h->macState, segments, 2,
                                                          mac, h->header.macSize);
   return error == CRYPTO_ERROR_SUCCESS ? FILEIO_SUCCESS : FromCrypto(error);
}

// Skips the seek when the descriptor already stands at the record. With 4096-byte records,
// finishing record 3 leaves physicalPos at 16384, which is where record 4 starts, so sequential
// access costs one seek at most. This holds only while every transfer updates physicalPos or marks
// it unknown.
EncFileResult EncFileSeekBlock(EncFile *h, uint64_t block, const char *function) {
   const uint64_t offset = block * h->recordSize;
   if (h->physicalPos == offset) {
      return FILEIO_SUCCESS;
   }
   if (FileIO_Seek(&h->fd, static_cast<int64_t>(offset), FILEIO_SEEK_BEGIN) !=
       static_cast<int64_t>(offset)) {
      Log("%s: seek failed.\n", function);
      h->physicalPos = ENCFILE_POS_UNKNOWN;
      return FILEIO_GENERIC;
   }
   h->physicalPos = offset;
   return FILEIO_SUCCESS;
}

// Needs the header's sizes and recordSize to be set. After a failure one of the two buffers may
// exist; it stays in the handle and is freed by ReleaseHandle, which the open path calls on any
// error.
EncFileResult EncFileAllocBlock(EncFile *h) {
   const uint64_t d = DataSize(h);
   EncFileBlockState *b = &h->block;
   b->plain = static_cast<uint8_t *>(calloc(1, d));
   b->record = static_cast<uint8_t *>(calloc(1, h->recordSize));
   if (b->plain == nullptr || b->record == nullptr) {
      return ENCFILE_ERROR_NOMEM;
   }
   // These point into the record buffer, so one transfer moves data, IV, MAC and extra bytes
   // together. They must not be freed on their own.
   b->iv = b->record + d;
   b->mac = b->iv + h->header.ivSize;
   b->extra = b->mac + h->header.macSize;
   b->loaded = 0;
   b->dirty = 0;
   return FILEIO_SUCCESS;
}

// Takes the buffer lengths from the header and recordSize, so these must still hold the values
// used at allocation and the handle itself must go later.
void EncFileFreeBlock(EncFile *h) {
   EncFileBlockState *b = &h->block;
   if (b->plain != nullptr) {
      Crypto_ZeroFree(b->plain, DataSize(h));
   }
   if (b->record != nullptr) {
      Crypto_ZeroFree(b->record, h->recordSize);
   }
   *b = {};
}

/* The block's bytes that belong to the stream: D, or less in the last block. */
uint64_t ValidBytes(const EncFile *h, uint64_t block) {
   const uint64_t d = DataSize(h);
   // With D = 4064 and a size of 5000, recordCount is 3 and block 2 holds 5000 % 4064 = 936 valid
   // bytes. A remainder of zero means the last block is full, not empty.
   if (block + 1 == h->recordCount && h->header.size % d != 0) {
      return h->header.size % d;
   }
   return d;
}

// Replaces the cached block without looking at dirty, so callers flush first. The order is read,
// MAC check over the ciphertext, then decryption, and the block counts as loaded only once all of
// it has worked.
EncFileResult EncFileReadBlock(EncFile *h, uint64_t block) {
   static const char kFunction[] = "EncFileReadBlock";
   EncFileBlockState *b = &h->block;
   const uint64_t d = DataSize(h);
   // Cleared before anything can fail: the buffers are overwritten step by step, and a
   // half-replaced block must not be taken for the old one.
   b->loaded = 0;
   EncFileResult result = EncFileSeekBlock(h, block, kFunction);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   size_t actual = 0;
   result = FileIO_Read(&h->fd, b->record, h->recordSize, &actual);
   if (result != FILEIO_SUCCESS) {
      Log("%s: read failed: %s.\n", kFunction, FileIO_MsgError(static_cast<FileIOResult>(result)));
      // A failed transfer may have moved the descriptor by some unknown amount, so the next access
      // has to seek.
      h->physicalPos = ENCFILE_POS_UNKNOWN;
      return result;
   }
   // Advanced before the MAC and decryption steps, because the descriptor has moved even if one of
   // those fails.
   h->physicalPos += h->recordSize;
   if ((h->header.flags & ENCFILE_FLAG_NOMAC) == 0) {
      uint8_t mac[ENCFILE_MAC_SIZE];
      result = EncFileComputeMAC(h, block, mac);
      if (result != FILEIO_SUCCESS) {
         Log("%s: MAC failed: %s\n", kFunction, EncFile_ErrorMessage(result));
         return result;
      }
      if (memcmp(mac, b->mac, h->header.macSize) != 0) {
         return ENCFILE_ERROR_BADMAC;
      }
   }
   // Block 0 is the header, which is stored unencrypted, so its bytes are copied instead of
   // decrypted.
   if (block >= 1) {
      const CryptoError error =
         CryptoKey_CBCDecrypt(h->key, b->iv, h->header.ivSize, b->record, b->plain, d);
      if (error != CRYPTO_ERROR_SUCCESS) {
         Log("%s: crypto failed: %s\n", kFunction, Crypto_ErrorMessage(error));
         return ENCFILE_ERROR_CRYPTO;
      }
      // Bytes past the stream's end may be left over from before a truncate. Zeroing them here
      // means that a later write beyond the end, inside this block, leaves a gap of zeros.
      const uint64_t valid = ValidBytes(h, block);
      memset(b->plain + valid, 0, d - valid);
   } else {
      memcpy(b->plain, b->record, d);
   }
   b->block = block;
   b->loaded = 1;
   b->dirty = 0;
   return FILEIO_SUCCESS;
}

// Writes the cached block to its own place: encrypt, compute the MAC over the result, then
// transfer the whole record. On failure dirty is left as it was, so a dirty block is tried again
// by the next flush.
EncFileResult EncFileWriteBlock(EncFile *h) {
   static const char kFunction[] = "EncFileWriteBlock";
   EncFileBlockState *b = &h->block;
   const uint64_t d = DataSize(h);
   const uint32_t ivSize = h->header.ivSize;
   if (b->block >= 1) {
      // The IV goes into the record before encryption since the reader takes it from there, and
      // the MAC below covers it too.
      memcpy(b->iv, h->chainIV, ivSize);
      const CryptoError error = CryptoKey_CBCEncrypt(h->key, b->iv, ivSize, b->plain, b->record, d);
      if (error != CRYPTO_ERROR_SUCCESS) {
         Log("%s: crypto failed: %s.\n", kFunction, Crypto_ErrorMessage(error));
         return ENCFILE_ERROR_CRYPTO;
      }
      memcpy(h->chainIV, b->record + d - ivSize, ivSize);
   } else {
      // The header record uses no IV. Its area is zeroed because the MAC covers these bytes and
      // the buffer may still hold those of a data record.
      memset(b->iv, 0, ivSize);
      memcpy(b->record, b->plain, d);
   }
   if ((h->header.flags & ENCFILE_FLAG_NOMAC) != 0) {
      // The area is still written, as the record layout is the same with and without MACs.
      memset(b->mac, 0, h->header.macSize);
   } else {
      const EncFileResult result = EncFileComputeMAC(h, b->block, b->mac);
      if (result != FILEIO_SUCCESS) {
         Log("%s: MAC failed: %s.\n", kFunction, EncFile_ErrorMessage(result));
         return result;
      }
   }
   EncFileResult result = EncFileSeekBlock(h, b->block, kFunction);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   size_t actual = 0;
   result = FileIO_Write(&h->fd, b->record, h->recordSize, &actual);
   if (result != FILEIO_SUCCESS) {
      Log("%s: write failed: %s.\n", kFunction, FileIO_MsgError(static_cast<FileIOResult>(result)));
      h->physicalPos = ENCFILE_POS_UNKNOWN;
      return result;
   }
   h->physicalPos += h->recordSize;
   b->dirty = 0;
   return FILEIO_SUCCESS;
}

// Must run before the single cached block is replaced, or its unwritten bytes are lost.
EncFileResult FlushDirtyBlock(EncFile *h) {
   if (h->block.loaded && h->block.dirty) {
      return EncFileWriteBlock(h);
   }
   return FILEIO_SUCCESS;
}

// Also takes down a handle whose open stopped halfway, which is why most members are tested first.
// The block buffers go before the handle because their lengths are read from it. Nothing is
// written here: unsaved data needs EncFile_Commit beforehand.
void ReleaseHandle(EncFile *h) {
   if (FileIO_IsValid(&h->fd)) {
      FileIO_Close(&h->fd);
   }
   if (h->chainIV != nullptr) {
      Crypto_ZeroFree(h->chainIV, h->chainIVLength);
   }
   if (h->macState != nullptr) {
      CryptoKeyedHash_FreeKeyed(h->keyedHash, h->macState);
   }
   CryptoKey_Free(h->key);
   if (h->decompBase != nullptr) {
      Crypto_ZeroFree(h->decompBase, h->decompCapacity);
   }
   EncFileFreeBlock(h);
   Crypto_ZeroFree(h, sizeof *h);
}

/* Without a key: a plain file, unless it starts with the container's magic. */
EncFileResult OpenPlain(EncFile *h, const char *path, uint32_t access, FileIOAction action) {
   EncFileResult result = FileIO_Open(&h->fd, path, access, action);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   uint8_t magic[4];
   // A failed read, as from a file too short to hold the magic, is no error here: such a file
   // cannot be a container and opens as plain.
   if (FileIO_Pread(&h->fd, magic, sizeof magic, 0) == FILEIO_SUCCESS) {
      uint32_t value = 0;
      memcpy(&value, magic, sizeof value);
      if (value == ENCFILE_MAGIC) {
         return ENCFILE_ERROR_NEEDKEY;
      }
   }
   // Makes the caller's first access start at offset 0, wherever the check left the descriptor.
   FileIO_Seek(&h->fd, 0, FILEIO_SEEK_BEGIN);
   return FILEIO_SUCCESS;
}

/* The header checks of an existing file, in the order that tells a foreign file apart. */
EncFileResult CheckHeader(EncFile *h, int64_t fileSize) {
   const EncFileHeader &hd = h->header;
   if (hd.magic != ENCFILE_MAGIC) {
      return ENCFILE_ERROR_BADMAGIC;
   }
   if (hd.version > ENCFILE_MAX_VERSION) {
      return ENCFILE_ERROR_BADVERSION;
   }
   // The IV size is compared with the key's cipher before it serves as divisor. A key whose cipher
   // has another block size therefore ends here with BADMAC, before any record is verified.
   if (hd.ivSize != CryptoCipher_GetBlockSize(CryptoKey_GetCipher(h->key)) ||
       hd.macSize != ENCFILE_MAC_SIZE || hd.dataSize % hd.ivSize != 0) {
      return ENCFILE_ERROR_BADMAC;
   }
   if (hd.dataSize < ENCFILE_MIN_DATA_SIZE || hd.dataSize > ENCFILE_MAX_DATA_SIZE ||
       hd.extraSize > ENCFILE_MAX_EXTRA_SIZE) {
      return ENCFILE_ERROR_CORRUPT;
   }
   // Computed in 64 bits and only after the size limits have passed, so the sum cannot wrap and
   // the division below has a nonzero divisor.
   h->recordSize = static_cast<uint64_t>(hd.dataSize) + hd.ivSize + hd.macSize + hd.extraSize;
   if (fileSize < 0) {
      return FILEIO_GENERIC;
   }
   /* A trailing part of a record is not a record: only whole records count. */
   const uint64_t records = static_cast<uint64_t>(fileSize) / h->recordSize;
   // One record is the header, so the rest must be able to hold the stream: 3 records with D =
   // 4064 allow up to 8128 bytes. More records than needed are accepted, as a truncate leaves them
   // in the file.
   if (records < 1 || hd.size > (records - 1) * hd.dataSize) {
      return ENCFILE_ERROR_CORRUPT;
   }
   // Counted from the stream size, not from the file length, so records left behind by a truncate
   // are outside the count. The check above also bounds the size.
   h->recordCount = CeilDiv(hd.size, hd.dataSize) + 1;
   return FILEIO_SUCCESS;
}

EncFileResult OpenExisting(EncFile *h) {
   const int64_t fileSize = FileIO_GetSize(&h->fd);
   size_t headLength = sizeof h->header;
   // A file shorter than the header is read as far as it goes. The rest of the header stays zero
   // from the handle's calloc, and CheckHeader then judges it.
   if (fileSize >= 0 && static_cast<uint64_t>(fileSize) < headLength) {
      headLength = static_cast<size_t>(fileSize);
   }
   EncFileResult result = FileIO_Pread(&h->fd, &h->header, headLength, 0);
   // The positioned read may have moved the descriptor, so the first block access seeks.
   h->physicalPos = ENCFILE_POS_UNKNOWN;
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   result = CheckHeader(h, fileSize);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   result = EncFileAllocBlock(h);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   // Puts record 0 through the block path, which applies the same MAC rule to it as to data
   // records.
   return EncFileReadBlock(h, 0);
}

// Writes the header record at once, which leaves an empty stream on disk: recordCount is 1, the
// header alone.
EncFileResult CreateNew(EncFile *h, uint32_t createFlags) {
   EncFileHeader &hd = h->header;
   hd = {};
   hd.magic = ENCFILE_MAGIC;
   hd.version = 1;
   hd.ivSize = static_cast<uint32_t>(CryptoCipher_GetBlockSize(CryptoKey_GetCipher(h->key)));
   hd.macSize = ENCFILE_MAC_SIZE;
   // With a 16-byte cipher block D is 4096 - 16 - 16 = 4064, so a record fills exactly 4096 bytes.
   // The extra area has size zero in new files.
   const uint32_t data = ENCFILE_RECORD_SIZE - hd.macSize - hd.ivSize;
   hd.dataSize = data > sizeof(EncFileHeader) ? data : sizeof(EncFileHeader);
   h->headerDirty = 1;
   h->recordSize = static_cast<uint64_t>(hd.dataSize) + hd.ivSize + hd.macSize;
   h->recordCount = 1;
   EncFileResult result = EncFileAllocBlock(h);
   if (result == FILEIO_SUCCESS) {
      result = EncFile_Commit(h);
   }
   if (result == FILEIO_SUCCESS && createFlags != 0) {
      // The record just written is a version 1 header without flags. The flags and version 2 live
      // in the handle until the next commit writes the header again.
      hd.flags |= createFlags;
      hd.version = 2;
      h->headerDirty = 1;
   }
   return result;
}

// Sets up the key clone, keyed MAC state and first chain IV before touching the path, so a crypto
// failure leaves no file behind. On any error the partly built handle is left to EncFile_OpenEx,
// which releases it.
EncFileResult OpenKeyed(EncFile *h, const char *path, uint32_t access, FileIOAction action,
                        uint32_t createFlags, const CryptoKey *key) {
   if (CryptoKeyedHash_FromName(kMacRow, &h->keyedHash) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_ERROR_CRYPTO;
   }
   h->key = CryptoKey_Clone(key);
   if (h->key == nullptr) {
      return ENCFILE_ERROR_CRYPTO;
   }
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetKeyData(h->key, &keyBytes, &keyLength);
   const CryptoError keyed =
      CryptoKeyedHash_NewKeyed(h->keyedHash, keyBytes, keyLength, &h->macState);
   if (keyed != CRYPTO_ERROR_SUCCESS) {
      return FromCrypto(keyed);
   }
   if (CryptoCipher_GenerateIV(CryptoKey_GetCipher(h->key), nullptr, 0, &h->chainIV,
                               &h->chainIVLength) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_ERROR_CRYPTO;
   }
   EncFileResult result = FileIO_Open(&h->fd, path, access, action);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   const int64_t size = FileIO_GetSize(&h->fd);
   if (size < 0) {
      return FILEIO_GENERIC;
   }
   // The length decides, not the open action: an existing empty file is set up as a new container,
   // and createFlags have no effect on a file with content.
   return size > 0 ? OpenExisting(h) : CreateNew(h, createFlags);
}

/* The block state made block k of the stream end, with zeros as its plaintext. */
void LoadZeroBlock(EncFile *h, uint64_t block) {
   memset(h->block.plain, 0, DataSize(h));
   h->block.block = block;
   h->block.loaded = 1;
}

/*
 * Extends the stream's records up to block k. The old last block goes out again first when it
 * is partly filled: a truncate leaves the file's old bytes beyond the end in it, and once the
 * block is no longer the last one nothing would hide them.
 */
EncFileResult ExtendTo(EncFile *h, uint64_t block) {
   const uint64_t last = h->recordCount - 1;
   if (last >= 1 && h->header.size % DataSize(h) != 0) {
      // Reading zeroes the bytes past the stream's end, and that works only while recordCount and
      // size still describe the old end. So this comes before the loop.
      EncFileResult result = EncFileReadBlock(h, last);
      if (result == FILEIO_SUCCESS) {
         result = EncFileWriteBlock(h);
      }
      if (result != FILEIO_SUCCESS) {
         return result;
      }
   }
   while (h->recordCount < block) {
      LoadZeroBlock(h, h->recordCount);
      const EncFileResult result = EncFileWriteBlock(h);
      if (result != FILEIO_SUCCESS) {
         // The zero block did not reach the disk, so it must not be found in the cache later.
         h->block.loaded = 0;
         return result;
      }
      h->recordCount++;
   }
   // The new last record is counted before it is on disk; the caller fills the cached block and
   // marks it dirty.
   h->recordCount = block + 1;
   LoadZeroBlock(h, block);
   return FILEIO_SUCCESS;
}

} // namespace

extern "C" {

EncFileResult EncFile_OpenEx(EncFile **handle, const char *path, uint32_t access,
                             FileIOAction action, uint32_t createFlags, const CryptoKey *key) {
   *handle = nullptr;
   EncFile *h = static_cast<EncFile *>(calloc(1, sizeof(EncFile)));
   if (h == nullptr) {
      return ENCFILE_ERROR_NOMEM;
   }
   // ReleaseHandle asks FileIO_IsValid before closing, so the descriptor must be marked invalid
   // for opens that fail before a file is opened.
   FileIO_Invalidate(&h->fd);
   h->physicalPos = ENCFILE_POS_UNKNOWN;
   // A keyed handle reads even when its caller only writes: the header at open, and the old record
   // when part of a block changes.
   access |= FILEIO_OPEN_ACCESS_READ;
   const EncFileResult result = key == nullptr
                                   ? OpenPlain(h, path, access, action)
                                   : OpenKeyed(h, path, access, action, createFlags, key);
   if (result != FILEIO_SUCCESS) {
      ReleaseHandle(h);
      return result;
   }
   *handle = h;
   return FILEIO_SUCCESS;
}

EncFileResult EncFile_Open(EncFile **handle, const char *path, uint32_t access,
                           FileIOAction action, const CryptoKey *key) {
   return EncFile_OpenEx(handle, path, access, action, 0, key);
}

// Copies block by block through the cache. Reaching the end gives FILEIO_EOF even when some bytes
// were moved, so a caller has to look at done as well; a zero length succeeds anywhere.
EncFileResult EncFile_Read(EncFile *h, void *buffer, size_t length, size_t *done) {
   if (done != nullptr) {
      *done = 0;
   }
   if (h->key == nullptr) {
      return FileIO_Read(&h->fd, buffer, length, done);
   }
   if (IsCompressed(h)) {
      return EncFileReadCompressed(h, buffer, length, done);
   }
   const uint64_t d = DataSize(h);
   uint8_t *out = static_cast<uint8_t *>(buffer);
   size_t moved = 0;
   EncFileResult result = FILEIO_SUCCESS;
   while (moved < length) {
      // Record 0 is the header, hence the + 1: with D = 4064, position 5000 is block 2 at offset
      // 936.
      const uint64_t block = h->pos / d + 1;
      const uint64_t offset = h->pos % d;
      // A seek may have put the position past the last record. The offset check below catches a
      // position beyond the valid part of the last block.
      if (block >= h->recordCount) {
         result = FILEIO_EOF;
         break;
      }
      const uint64_t valid = ValidBytes(h, block);
      if (offset >= valid) {
         result = FILEIO_EOF;
         break;
      }
      uint64_t chunk = valid - offset;
      if (chunk > length - moved) {
         chunk = length - moved;
      }
      if (!h->block.loaded || h->block.block != block) {
         result = FlushDirtyBlock(h);
         if (result == FILEIO_SUCCESS) {
            result = EncFileReadBlock(h, block);
         }
         if (result != FILEIO_SUCCESS) {
            break;
         }
      }
      memcpy(out + moved, h->block.plain + offset, chunk);
      moved += chunk;
      h->pos += chunk;
   }
   if (done != nullptr) {
      *done = moved;
   }
   return result;
}

// Changes the cached block and marks it dirty; records reach the disk when another block is needed
// or on commit. A write past the end extends the file first, so the gap reads as zeros.
EncFileResult EncFile_Write(EncFile *h, const void *buffer, size_t length, size_t *done) {
   static const char kFunction[] = "EncFile_Write";
   if (done != nullptr) {
      *done = 0;
   }
   if (h->key == nullptr) {
      return FileIO_Write(&h->fd, buffer, length, done);
   }
   if (IsCompressed(h)) {
      return EncFileWriteCompressed(h, buffer, length, done);
   }
   const uint64_t d = DataSize(h);
   const uint8_t *in = static_cast<const uint8_t *>(buffer);
   size_t moved = 0;
   EncFileResult result = FILEIO_SUCCESS;
   while (moved < length) {
      const uint64_t block = h->pos / d + 1;
      const uint64_t offset = h->pos % d;
      uint64_t chunk = d - offset;
      if (chunk > length - moved) {
         chunk = length - moved;
      }
      if (!h->block.loaded || h->block.block != block) {
         result = FlushDirtyBlock(h);
         if (result != FILEIO_SUCCESS) {
            Log("%s: error 1.\n", kFunction);
            break;
         }
         // From here the cache may be partly overwritten, so it holds no valid block until one of
         // the three branches succeeds.
         h->block.loaded = 0;
         if (block >= h->recordCount) {
            result = ExtendTo(h, block);
            if (result != FILEIO_SUCCESS) {
               Log("%s: error 2.\n", kFunction);
               break;
            }
         } else if (offset == 0 && chunk == d) {
            // All D bytes are replaced by the copy below, so the old record need not be read or
            // verified.
            h->block.block = block;
            h->block.loaded = 1;
         } else {
            // Only part of the block changes, so the rest must be loaded first: the record is
            // encrypted and written as a whole.
            result = EncFileReadBlock(h, block);
            if (result != FILEIO_SUCCESS) {
               Log("%s: error 3.\n", kFunction);
               break;
            }
         }
      }
      memcpy(h->block.plain + offset, in + moved, chunk);
      h->block.dirty = 1;
      moved += chunk;
      h->pos += chunk;
      // Updated per chunk, so bytes moved before a later failure are already counted in the stream
      // size.
      if (h->pos > h->header.size) {
         h->header.size = h->pos;
         h->headerDirty = 1;
      }
   }
   if (done != nullptr) {
      *done = moved;
   }
   return result;
}

// The target may lie past the end in an uncompressed container; nothing is written until a later
// write fills the gap.
int64_t EncFile_Seek(EncFile *h, int64_t offset, int whence) {
   if (h->key == nullptr) {
      return FileIO_Seek(&h->fd, offset, static_cast<FileIOSeekOrigin>(whence));
   }
   const bool compressed = IsCompressed(h);
   uint64_t base = 0;
   switch (whence) {
   case 0:
      break;
   case 1:
      base = compressed ? h->uncompressedPos : h->pos;
      break;
   case 2:
      base = compressed ? h->header.uncompressedSize : h->header.size;
      break;
   default:
      NOT_REACHED();
   }
   // Unsigned arithmetic wraps instead of overflowing. Base 10 with offset -20 gives a huge value
   // above the base, which the next test recognises as below the start.
   const uint64_t target = base + static_cast<uint64_t>(offset);
   if (offset < 0 && target > base) {
      /* Below the start: back to it, and for frames back to the first frame. */
      h->pos = 0;
      h->uncompressedPos = 0;
      h->decompRemaining = 0;
      h->decompCursor = h->decompBase;
      return 0;
   }
   if ((offset >= 0 && target < base) || target > static_cast<uint64_t>(INT64_MAX)) {
      return -1;
   }
   if (!compressed) {
      h->pos = target;
      return static_cast<int64_t>(target);
   }
   // Frames are entered in order, so the one target accepted here is the position already held,
   // for instance offset 0 with whence 1.
   return target == h->uncompressedPos ? static_cast<int64_t>(target) : -1;
}

bool EncFile_Truncate(EncFile *h, uint64_t size) {
   if (h->key == nullptr) {
      return FileIO_Truncate(&h->fd, size);
   }
   if (IsCompressed(h)) {
      /* Frames cannot be cut or padded: only the current size is a size this file can have. */
      if (size == h->header.uncompressedSize) {
         return true;
      }
      Platform_SetLastError(ERROR_NOT_SUPPORTED);
      return false;
   }
   const uint64_t d = DataSize(h);
   const uint64_t stored = h->header.size;
   if (size == stored) {
      return true;
   }
   if (size < stored) {
      h->header.size = size;
      h->headerDirty = 1;
      // At D = 4064, cutting to 5000 bytes leaves 3 records, the header included; cutting to 0
      // leaves the header alone.
      h->recordCount = CeilDiv(size, d) + 1;
      EncFileBlockState *b = &h->block;
      if (b->loaded && b->block >= 1) {
         const uint64_t last = h->recordCount - 1;
         if (b->block > last) {
            // The block now lies beyond the end. Dropping dirty with it keeps a later flush from
            // writing it.
            b->loaded = 0;
            b->dirty = 0;
         } else if (b->block == last && size % d != 0) {
            // Does in the cache what EncFileReadBlock does for a block read from disk: if the
            // stream grows again, the cut bytes must read as zeros.
            memset(b->plain + size % d, 0, d - size % d);
         }
      }
      return true;
   }
   const uint64_t saved = h->pos;
   // The size is at least 1 here because it exceeds the stored one. A single byte at size - 1
   // makes EncFile_Write fill the gap, and the caller's position is put back even on failure.
   h->pos = size - 1;
   const uint8_t zero = 0;
   const EncFileResult result = EncFile_Write(h, &zero, 1, nullptr);
   h->pos = saved;
   return result == FILEIO_SUCCESS;
}

int64_t EncFile_GetSize(EncFile *h) {
   if (h->key == nullptr) {
      return FileIO_GetSize(&h->fd);
   }
   return static_cast<int64_t>(IsCompressed(h) ? h->header.uncompressedSize : h->header.size);
}

EncFileResult EncFile_Commit(EncFile *h) {
   if (h->key == nullptr) {
      return FILEIO_SUCCESS;
   }
   /* Data first, then the header that counts it: a failed data write keeps the old header. */
   EncFileResult result = FlushDirtyBlock(h);
   if (result != FILEIO_SUCCESS || !h->headerDirty) {
      return result;
   }
   // The data block was clean or has just been flushed, so its buffer can carry the header.
   // Afterwards the cache holds block 0, which no stream position maps to, so the next read or
   // write loads its block again.
   EncFileBlockState *b = &h->block;
   memset(b->plain, 0, DataSize(h));
   memcpy(b->plain, &h->header, sizeof h->header);
   b->block = 0;
   b->loaded = 1;
   // If the write fails, block 0 stays loaded and dirty and headerDirty stays set, so a later
   // commit tries again.
   b->dirty = 1;
   result = EncFileWriteBlock(h);
   if (result == FILEIO_SUCCESS) {
      h->headerDirty = 0;
   }
   return result;
}

int EncFile_Close(EncFile *h) {
   if (h == nullptr) {
      return 0;
   }
   bool failed = EncFile_Commit(h) != FILEIO_SUCCESS;
   // Closed here rather than left to ReleaseHandle, which drops the close result; a failed commit
   // does not stop the close.
   if (FileIO_Close(&h->fd) != FILEIO_SUCCESS) {
      failed = true;
   }
   ReleaseHandle(h);
   return failed ? -1 : 0;
}

} // extern "C"
