/*
 * Files of bytes for the file back-end tests, the open parameters of a source and of a
 * destination, and a recorder of completion callbacks.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "nfclib/nfcFile.h"

namespace NfcTest {

inline std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void
WriteAll(const std::string &path, const std::string &bytes)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline NfcFileOpenParams
Source()
{
   NfcFileOpenParams params{};
   params.readOnly = 1;
   return params;
}

inline NfcFileOpenParams
Destination(uint32_t convFlags = 0, uint64_t sizeOnCreate = 0)
{
   NfcFileOpenParams params{};
   params.convFlags = convFlags;
   params.sizeOnCreate = sizeOnCreate;
   return params;
}

/* What a completion callback was called with; the first values are none a callback gives. */
struct Done {
   int calls = 0;
   uint32_t code = 0xFFFF;
   uint64_t detail = 0xFFFF;
   static void Record(void *data, uint32_t code, uint64_t detail)
   {
      auto *done = static_cast<Done *>(data);
      done->calls++;
      done->code = code;
      done->detail = detail;
   }
};

} // namespace NfcTest
