/*
 * The data-key ring of a chain: the data keys that unlocked key safes hand over, by key ID,
 * and its conversions to and from the sealed dictionary of a key safe.
 *
 * The dictionary lists, for i = 1, 2, ... without gaps, "dataKey%d.keyID" (eight hex digits),
 * "dataKey%d.key" (the key's text without pass phrase) and "dataKey%d.iv" (Base64, one cipher
 * block). A ring has no lock: it is filled while a chain opens and read by the same caller.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

struct CryptoCipher;
struct CryptoDict;
struct CryptoKeyedData;
struct KeySafe;
struct KeySafeUserRing;

struct RuveDodKeyCacheEntry {
   RuveDodKeyCacheEntry *next;
   uint32_t keyId;
   CryptoKeyedData *key;  // one reference
};

struct RuveDodKeyCache {
   RuveDodKeyCacheEntry *head;
};

/* The crypto parameters of a create or a clone. */
struct RuveDodCryptoCreateParam {
   uint8_t encrypt;
   KeySafe *keySafe;
   KeySafeUserRing *keyRing;
   RuveDodKeyCache *keyCache;
   uint32_t keyId;             // the data key's id in keyCache; 0: a new key is made
   const CryptoCipher *cipher; // the cipher of a new data key; NULL: XTS-AES-256
};

extern "C" {
RuveDodKeyCache *RuveDodKeyCacheNew(void);
/* Releases every key and wipes each entry and the head; NULL is allowed; errno survives. */
void RuveDodKeyCacheFree(RuveDodKeyCache *ring);
/* Keeps a reference of key under keyId unless the ring has that ID already. */
void RuveDodKeyCacheAdd(RuveDodKeyCache *ring, uint32_t keyId, CryptoKeyedData *key);
/* The data key of keyId with a new reference, or NULL. */
CryptoKeyedData *RuveDodKeyCacheLookup(RuveDodKeyCache *ring, uint32_t keyId);
/*
 * Imports the keys of a sealed dictionary. Keys that do not import and IVs that are missing
 * or not one block long are skipped; the first of two groups with one ID stays. The count
 * includes such duplicates but not the skipped groups.
 */
uint32_t RuveDodKeyCacheImport(const CryptoDict *dictionary, RuveDodKeyCache *ring);
/* The same over length bytes of dictionary text; 0 when the text does not parse. */
uint32_t RuveDodKeyCacheFromText(RuveDodKeyCache *ring, const char *text, size_t length);
/* A new key safe, sealed with userRing, whose data is the ring as a dictionary. */
RuveDodError RuveDodKeyCacheSeal(KeySafeUserRing *userRing, const RuveDodKeyCache *ring,
                                 KeySafe **out);
/* A new key safe sealing a fresh random key of the user ring's cipher. */
RuveDodError RuveDodNewKeySafeFromUserRing(KeySafeUserRing *userRing, KeySafe **out);

/* A key id for a new data key, from the time-stamp counter; never 0, which means none. */
uint32_t RuveDodNewKeyId(void);
/* A new random data key of the parameter's cipher with a random IV, proved before use. */
RuveDodError RuveDodNewDataKey(const RuveDodCryptoCreateParam *param, CryptoKeyedData **out);
/*
 * Readies an enabled parameter for a create: its user ring must exist and, with every
 * locator followed, hold a key (NOKEY, KEYSAFE); a parameter without a key cache gets one,
 * which *madeCache tells the caller to drop at the end of the create. NULL or a parameter
 * that does not encrypt is left alone.
 */
RuveDodError RuveDodCryptoCreateParamPrepare(RuveDodCryptoCreateParam *param, bool *madeCache);

/* encrypt as given, everything else empty. */
RuveDodCryptoCreateParam *RuveDodCryptoCreateParamNew(uint8_t encrypt);
void RuveDodCryptoCreateParamSetRing(RuveDodCryptoCreateParam *param, KeySafeUserRing *ring);
/* Frees the parameter with the key safe and key cache it holds; the user ring is the caller's. */
void RuveDodCryptoCreateParamFree(RuveDodCryptoCreateParam *param);
}
