/*
 * Encrypted-file images of arbitrary bytes opened under a fixed AES-128 key (00..0f) and read
 * to their end in steps of a size taken from the image: an image that opens must read to a
 * result without a fault, never beyond its size (a compressed file's frames may disagree with
 * the size its header gives), and close. Images with the compressed flag
 * go through the frame reader as well.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "encFile/encFile.h"
#include "fuzz/fuzzScratch.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static CryptoKey *key = [] {
      const CryptoCipher *cipher = nullptr;
      uint8_t bytes[16];
      for (int i = 0; i < 16; i++) {
         bytes[i] = static_cast<uint8_t>(i);
      }
      CryptoKey *made = nullptr;
      if (CryptoCipher_FromName("AES-128", &cipher) != 0 ||
          CryptoKey_Create(cipher, bytes, sizeof bytes, &made) != 0) {
         abort();
      }
      return made;
   }();
   const std::string path = FuzzScratchDirectory() + "/image.enc";
   FILE *out = fopen(path.c_str(), "wb");
   if (out == nullptr || fwrite(data, 1, size, out) != size || fclose(out) != 0) {
      abort();
   }
   EncFile *file = nullptr;
   if (EncFile_Open(&file, path.c_str(), 0, FILEIO_ACTION_OPEN, key) != 0) {
      if (file != nullptr) {
         abort();
      }
      return 0;
   }
   const int64_t total = EncFile_GetSize(file);
   const size_t step = size > 48 ? 1 + data[48] * 37 : 4096;
   std::vector<uint8_t> buffer(step);
   int64_t seen = 0;
   for (int rounds = 0; rounds < 4096; rounds++) {
      size_t done = 0;
      const EncFileResult result = EncFile_Read(file, buffer.data(), step, &done);
      seen += static_cast<int64_t>(done);
      const bool compressed = (file->header.flags & ENCFILE_FLAG_COMPRESSED) != 0;
      if (done > step || (!compressed && seen > total)) {
         abort();
      }
      if (result != 0) {
         break;
      }
   }
   EncFile_Close(file);
   return 0;
}
