/*
 * Enciphered descriptors: the descriptor text inside a package with the key safe that holds
 * its key and a small clear header. All integers are little-endian:
 *   u32 24 | 24-byte clear header | u32 n | key-safe text with its NUL (n bytes) |
 *   u32 m | ciphertext with padding and HMAC-SHA-1 (m bytes)
 * The clear header is the adapter type (16 bytes, zero-padded), u32 hardware version and
 * u32 CID, so a caller sees them without the key. A package is at most 16 MiB.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruvedod/descriptor/descriptor.h"

struct CryptoKey;
struct CryptoKeyedData;
struct Extent;
struct KeySafe;
struct KeySafeUserRing;
struct RuveDodKeyCache;

#define DESCRIPTOR_CLEAR_HEADER_SIZE 24
#define DESCRIPTOR_PACKAGE_MAX_SIZE 16777216ull

extern "C" {
/* The package of length bytes of text under the key the unlocked key safe holds. */
RuveDodError DescriptorAssembleEncrypted(const char *text, size_t length,
                                         const uint8_t clearHeader[DESCRIPTOR_CLEAR_HEADER_SIZE],
                                         KeySafe *keySafe, uint8_t **package,
                                         size_t *packageLength);
/*
 * Unpacks size bytes. Every output may be NULL and that part is then not taken; the ciphertext
 * is the caller's to wipe and free (Crypto_ZeroFree). NOTENCDESC above 16 MiB, NEEDSREPAIR for
 * bytes that are not a package, KEYSAFE for a key safe that does not import.
 */
RuveDodError DescriptorReadEncDescFromBuf(const uint8_t *buffer, uint64_t size,
                                          uint8_t *clearHeader, KeySafe **keySafe,
                                          uint8_t **cipherText, size_t *cipherLength);
/* The same over size bytes at offset of an open object. */
RuveDodError DescriptorReadEncDescFromObj(uint32_t object, uint64_t offset, uint64_t size,
                                          uint8_t *clearHeader, KeySafe **keySafe,
                                          uint8_t **cipherText, size_t *cipherLength);
/* The cipher key that an unlocked key safe holds. */
RuveDodError DescriptorGetKeyFromKeySafe(KeySafe *keySafe, CryptoKey **key);
/*
 * Reads the record's package (its embedded area), unlocks it with the credential ring and
 * parses the plain text as a normal descriptor; keeps the package's key safe in the record.
 */
RuveDodError DescriptorOpenEncrypted(Descriptor *desc, uint32_t openFlags,
                                     KeySafeUserRing *credentialRing,
                                     RuveDodKeyCache *dataKeyRing, Extent **firstExtent,
                                     CryptoKeyedData **dataKey);
/* The clear header of the record as it stands: adapter type, hardware version (3) and CID. */
void DescriptorClearHeaderOf(const Descriptor *desc,
                             uint8_t clearHeader[DESCRIPTOR_CLEAR_HEADER_SIZE]);
}
