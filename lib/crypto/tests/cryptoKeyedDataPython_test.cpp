/*
 * Sealed records opened by an independent reader in Python (hmac, hashlib and the
 * cryptography package), written from the record layout alone.
 */
#include "crypto/cryptoKeyedData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/tests/support/cryptoTestBytes.h"
#include "crypto/tests/support/cryptoTestCommon.h"
#include "tools/testsupport/bytesText.h"

namespace {

using CryptoTest::PythonOutput;
using CryptoTest::Sequence;
using GzaTest::ToHex;

/* What open_record.py prints for a record: the data in hexadecimal, or "refused". */
std::string
PythonOpens(const std::vector<uint8_t> &key, uint64_t id, size_t n,
            const std::vector<uint8_t> &sealed, const std::vector<uint8_t> &extra)
{
   // The script gets a single line of fields separated by spaces, in this order: key, id in
   // decimal, data length, sealed record, extra bytes. Both sides must change together.
   return PythonOutput("lib/crypto/tests/support/open_record.py",
                       ToHex(key.data(), key.size()) + " " + std::to_string(id) + " " +
                          std::to_string(n) + " " + ToHex(sealed.data(), sealed.size()) + " " +
                          ToHex(extra.data(), extra.size()));
}

TEST(CryptoKeyedDataPython, SealedRecordsOpenWithTheIndependentReader)
{
   std::vector<uint8_t> keyBytes = Sequence(32, 0x60);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Create(CryptoTest::Cipher("AES-256"), keyBytes.data(), keyBytes.size(), &key), 0);
   std::vector<uint8_t> seed = Sequence(16, 0x10);
   CryptoKeyedData *record = CryptoKeyedData_New(key, seed.data(), seed.size());
   // The record holds its own reference, so the key remains usable through it.
   CryptoKey_Free(key);
   ASSERT_NE(record, nullptr);

   std::vector<uint8_t> extra = {'h', 'e', 'a', 'd'};
   // Empty, below one block, exactly one block, and two blocks plus one byte.
   for (size_t n : {0, 1, 16, 33}) {
      std::vector<uint8_t> data = Sequence(n, 0x41);
      size_t overhead = CryptoKeyedData_RecordOverhead(record, n);
      std::vector<uint8_t> sealed = data;
      // The data comes first and the buffer then grows by the overhead, because the record is
      // sealed in place. For 33 bytes that is 15 of padding and 36 more, 51 in all.
      sealed.resize(n + overhead);
      ASSERT_EQ(CryptoKeyedData_EncryptRecord(record, 0x1122334455ull, sealed.data(), n,
                                              overhead, extra.data(), extra.size()),
                0);
      EXPECT_EQ(PythonOpens(keyBytes, 0x1122334455ull, n, sealed, extra), ToHex(data.data(), n))
         << n;
      // The id is not stored in the record, so a reader given the next id can notice it through
      // the MAC alone.
      EXPECT_EQ(PythonOpens(keyBytes, 0x1122334456ull, n, sealed, extra), "refused") << n;
      std::vector<uint8_t> bad = sealed;
      // A record ends with a 16-byte IV and then a 20-byte MAC. This byte lies just before the
      // MAC, so the refusal shows that the MAC covers the IV too.
      bad[bad.size() - 21] ^= 1;  // last IV byte
      EXPECT_EQ(PythonOpens(keyBytes, 0x1122334455ull, n, bad, extra), "refused") << n;
   }
   CryptoKeyedData_Release(record);
}

} // namespace
