/*
 * Certificate thumbprints: the digest of a certificate's DER encoding.
 *
 * A thumbprint of 20 bytes is a SHA-1 digest, one of 32 bytes a SHA-256 digest; no other length
 * names a certificate. The text form is hexadecimal byte values separated by ":" ("0a:ff:..."),
 * written in lower case and read in either case, with white space allowed around each value.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Pendrix::Crypto {

enum class ThumbprintKind { Sha1, Sha256 };

struct Thumbprint {
   ThumbprintKind kind = ThumbprintKind::Sha1;
   std::vector<uint8_t> bytes;

   bool operator==(const Thumbprint &other) const = default;
};

/* Raises Pendrix::Exception for a text that is no SHA-1 or SHA-256 thumbprint. */
Thumbprint ParseThumbprint(std::string_view text);

/* Lower-case hexadecimal pairs joined by ":". */
std::string FormatThumbprint(const std::vector<uint8_t> &bytes);

} // namespace Pendrix::Crypto
