/*
 * Files of bytes for the file back-end tests, and the open parameters of a source and of a
 * destination.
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

} // namespace NfcTest
