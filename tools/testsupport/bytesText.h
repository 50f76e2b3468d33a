/*
 * Bytes as hexadecimal text and back, seeded random and disk-like bytes, and heap strings of
 * the libraries as std::string, for tests that compare identities, digests and compressors.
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

/* Disk-like data for compressors: text, zeros and a few random stretches. */
inline std::vector<uint8_t>
MixedBytes(size_t n)
{
   std::vector<uint8_t> out;
   const std::string text = "The quick brown fox jumps over the lazy dog. ";
   std::vector<uint8_t> noise = SeededRandomBytes(n, 3);
   while (out.size() < n) {
      out.insert(out.end(), text.begin(), text.end());
      out.insert(out.end(), 300, 0);
      out.insert(out.end(), noise.begin(), noise.begin() + 50);
   }
   out.resize(n);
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
