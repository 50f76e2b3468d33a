/*
 * The cipher rows, all served by the OpenSSL provider.
 */
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoProviderSlots.h"

// Static rows that tie a cipher name to its sizes and to the functions the key code calls through.
// CryptoCipher_FromName walks them until the entry whose name is null, so that entry must stay
// last; a table holding it alone reads as no cryptography (11). A null mode slot makes a non-empty
// request for that mode answer 4, and a filled xtsEncrypt is what CryptoCipher_IsXTS tests. Sizes
// are in bytes: 64 for XTS-AES-256 is two 32-byte AES keys. A blockSize may not exceed
// maxBlockSize (16) in cryptoKey.cpp, whose stack buffer holds one block.
extern "C" const CryptoCipher cryptoCiphers[] = {
   {.name = "AES-128", .isOwn = CNGCipherIsOwn, .blockSize = 16, .keySize = 16,
    .initKey = CNGCipherInitKey, .generateKey = CNGCipherGenerateKey,
    .freeKey = CNGCipherFreeKey, .generateIV = CNGCipherGenerateIV,
    .ecbEncrypt = CNGCipherECBEncrypt, .cbcEncrypt = CNGCipherCBCEncrypt,
    .cbcDecrypt = CNGCipherCBCDecrypt, .xtsEncrypt = nullptr, .xtsDecrypt = nullptr},
   {.name = "AES-192", .isOwn = CNGCipherIsOwn, .blockSize = 16, .keySize = 24,
    .initKey = CNGCipherInitKey, .generateKey = CNGCipherGenerateKey,
    .freeKey = CNGCipherFreeKey, .generateIV = CNGCipherGenerateIV,
    .ecbEncrypt = CNGCipherECBEncrypt, .cbcEncrypt = CNGCipherCBCEncrypt,
    .cbcDecrypt = CNGCipherCBCDecrypt, .xtsEncrypt = nullptr, .xtsDecrypt = nullptr},
   {.name = "AES-256", .isOwn = CNGCipherIsOwn, .blockSize = 16, .keySize = 32,
    .initKey = CNGCipherInitKey, .generateKey = CNGCipherGenerateKey,
    .freeKey = CNGCipherFreeKey, .generateIV = CNGCipherGenerateIV,
    .ecbEncrypt = CNGCipherECBEncrypt, .cbcEncrypt = CNGCipherCBCEncrypt,
    .cbcDecrypt = CNGCipherCBCDecrypt, .xtsEncrypt = nullptr, .xtsDecrypt = nullptr},
   {.name = "XTS-AES-256", .isOwn = CNGCipherIsOwn, .blockSize = 16, .keySize = 64,
    .initKey = CNGCipherInitKey, .generateKey = CNGCipherGenerateKey,
    .freeKey = CNGCipherFreeKey, .generateIV = CNGCipherGenerateIV,
    .ecbEncrypt = CNGCipherECBEncrypt, .cbcEncrypt = CNGCipherCBCEncrypt,
    .cbcDecrypt = CNGCipherCBCDecrypt, .xtsEncrypt = CNGCipherXTSEncrypt,
    .xtsDecrypt = CNGCipherXTSDecrypt},
   {.name = nullptr, .isOwn = nullptr, .blockSize = 0, .keySize = 0, .initKey = nullptr,
    .generateKey = nullptr, .freeKey = nullptr, .generateIV = nullptr, .ecbEncrypt = nullptr,
    .cbcEncrypt = nullptr, .cbcDecrypt = nullptr, .xtsEncrypt = nullptr, .xtsDecrypt = nullptr},
};
