/*
 * Records every block that Crypto_ZeroFree releases, as it was just before the wipe, for
 * tests that show secrets are wiped. One watch at a time; not for threads releasing blocks.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/cryptoError.h"

namespace CryptoTest {

class ZeroFreeWatch {
public:
   ZeroFreeWatch()
   {
      Blocks().clear();
      Crypto_SetZeroFreeObserver(Observe);
   }
   ~ZeroFreeWatch() { Crypto_SetZeroFreeObserver(nullptr); }

   const std::vector<std::vector<uint8_t>> &Seen() const { return Blocks(); }

   bool SawBlock(const std::vector<uint8_t> &bytes) const
   {
      return std::find(Blocks().begin(), Blocks().end(), bytes) != Blocks().end();
   }
   /* A released block that starts with these bytes (a text seen with or without its NUL). */
   bool SawBlockStartingWith(const std::string &text) const
   {
      for (const std::vector<uint8_t> &b : Blocks()) {
         if (b.size() >= text.size() && std::equal(text.begin(), text.end(), b.begin(),
                                                   [](char c, uint8_t u) {
                                                      return static_cast<uint8_t>(c) == u;
                                                   })) {
            return true;
         }
      }
      return false;
   }
   bool SawBlockOfSize(size_t n) const
   {
      return std::any_of(Blocks().begin(), Blocks().end(),
                         [n](const std::vector<uint8_t> &b) { return b.size() == n; });
   }

private:
   static std::vector<std::vector<uint8_t>> &Blocks()
   {
      static std::vector<std::vector<uint8_t>> blocks;
      return blocks;
   }
   static void Observe(const void *block, size_t length)
   {
      const uint8_t *p = static_cast<const uint8_t *>(block);
      Blocks().emplace_back(p, p + length);
   }
};

} // namespace CryptoTest
