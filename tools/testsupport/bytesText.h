/*
 * Bytes as hexadecimal text and back, seeded random bytes, and heap strings of the libraries as std::string, for
 * tests that compare identities and digests.
 */
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/utilMem.h"

namespace GzaTest {

inline std::vector<uint8_t>
FromHex(const std::string &hex)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
   }
   return out;
}

inline std::string
ToHex(const uint8_t *bytes, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s += digits[bytes[i] >> 4];
      s += digits[bytes[i] & 15];
   }
   return s;
}

/* n bytes that repeat nothing a compressor could use, the same for the same seed. */
inline std::vector<uint8_t>
SeededRandomBytes(size_t n, uint32_t seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> out(n);
   for (uint8_t &b : out) {
      b = static_cast<uint8_t>(rng());
   }
   return out;
}

/* The text of a string from the libraries, "(null)" for NULL; the string is released. */
inline std::string
TakeString(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   Mem_Free(s);
   return out;
}

} // namespace GzaTest
