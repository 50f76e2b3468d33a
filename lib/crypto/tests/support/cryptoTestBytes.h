/*
 * Byte strings for the crypto library's tests.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace CryptoTest {

/* n bytes counting up from first (wrapping at 256): keys, seeds and texts with known bytes. */
inline std::vector<uint8_t>
Sequence(size_t n, uint8_t first = 0)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      v[i] = static_cast<uint8_t>(first + i);
   }
   return v;
}

} // namespace CryptoTest
