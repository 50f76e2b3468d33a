/*
 * Helpers of the encrypted-file tests: keys, whole-file images, and the independent Python
 * reader and writer in encfile.py.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/tests/support/cryptoTestCommon.h"
#include "encFile/encFile.h"
#include "tools/testsupport/bytesText.h"

namespace EncFileTest {

/* A key of the row with bytes first, first + 1, ...; the caller frees it. */
inline CryptoKey *SequenceKey(const char *cipherName, uint8_t first = 0) {
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromName(cipherName, &cipher), 0);
   std::vector<uint8_t> bytes(cipher->keySize);
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<uint8_t>(first + i);
   }
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(cipher, bytes.data(), bytes.size(), &key), 0);
   return key;
}

inline std::vector<uint8_t> KeyBytes(const CryptoKey *key) {
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   return std::vector<uint8_t>(bytes, bytes + length);
}

inline std::vector<uint8_t> ReadImage(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteImage(const std::string &path, const std::vector<uint8_t> &image) {
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
}

/* A new container at path holding data (in one write), committed and closed. */
inline void MakeFile(const std::string &path, const CryptoKey *key,
                     const std::vector<uint8_t> &data, uint32_t createFlags = 0) {
   EncFile *file = nullptr;
   ASSERT_EQ(EncFile_OpenEx(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_ACTION_CREATE_TRUNCATE, createFlags, key),
             0u);
   size_t done = 0;
   if (!data.empty()) {
      ASSERT_EQ(EncFile_Write(file, data.data(), data.size(), &done), 0u);
      ASSERT_EQ(done, data.size());
   }
   ASSERT_EQ(EncFile_Close(file), 0);
}

/* The whole stream of an open file from position 0, and the result of the last read. */
inline std::vector<uint8_t> ReadAll(EncFile *file, uint32_t *result = nullptr) {
   std::vector<uint8_t> out;
   EncFile_Seek(file, 0, 0);
   uint8_t buffer[7000];
   for (;;) {
      size_t done = 0;
      const EncFileResult r = EncFile_Read(file, buffer, sizeof buffer, &done);
      out.insert(out.end(), buffer, buffer + done);
      if (r != 0) {
         if (result != nullptr) {
            *result = r;
         }
         return out;
      }
   }
}

/* What encfile.py prints: a one-line JSON object, "written" or "refused: ...". */
inline std::string Python(const std::string &arguments) {
   return CryptoTest::PythonOutput("lib/encFile/tests/support/encfile.py", arguments);
}

inline std::string PythonRead(const CryptoKey *key, const std::string &path) {
   const std::vector<uint8_t> bytes = KeyBytes(key);
   return Python("read " + GzaTest::ToHex(bytes.data(), bytes.size()) + " '" + path + "'");
}

} // namespace EncFileTest
