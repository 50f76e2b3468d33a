/*
 * The frame reader of compressed encrypted files over a stream of arbitrary bytes: the input
 * is stored as the stream of a compressed file, then read back in steps of a size taken from
 * its first byte. Reads must end in a result without a fault and never hand out more than
 * asked; a frame's lengths come from the stream, so none may make the reader allocate or
 * copy by them before checking.
 */
#include <cstdint>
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
      uint8_t bytes[16] = {};
      CryptoKey *made = nullptr;
      if (CryptoCipher_FromName("AES-128", &cipher) != 0 ||
          CryptoKey_Create(cipher, bytes, sizeof bytes, &made) != 0) {
         abort();
      }
      return made;
   }();
   const std::string path = FuzzScratchDirectory() + "/frames.enc";
   EncFile *file = nullptr;
   if (EncFile_OpenEx(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                      FILEIO_ACTION_CREATE_TRUNCATE, ENCFILE_FLAG_COMPRESSED | ENCFILE_FLAG_NOMAC,
                      key) != 0) {
      abort();
   }
   /* The stream as it stands, written past the frame path. */
   file->header.flags &= ~ENCFILE_FLAG_COMPRESSED;
   if (EncFile_Write(file, data, size, nullptr) != 0) {
      abort();
   }
   file->header.flags |= ENCFILE_FLAG_COMPRESSED;
   EncFile_Seek(file, -1, 1);  // back to the first frame
   const size_t step = size > 0 ? 1 + data[0] % 200 : 1;
   std::vector<uint8_t> buffer(step);
   for (size_t rounds = 0; rounds <= size; rounds++) {
      size_t done = 0;
      const EncFileResult result = EncFileReadCompressed(file, buffer.data(), step, &done);
      if (done > step) {
         abort();
      }
      if (result != 0) {
         break;
      }
   }
   EncFile_Close(file);
   return 0;
}
