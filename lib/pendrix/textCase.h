/*
 * Letter-case-blind comparison of protocol texts: header names, cookie attribute names, URL
 * schemes, host names.
 *
 * Only the ASCII letters fold. These texts are ASCII by definition, and a comparison that
 * follows the C library's locale would let a process locale (a Turkish dotless i, a Latin-1
 * upper half) change which header or scheme a peer's text names.
 */
#pragma once

#include <string_view>

namespace Pendrix {

/* The ASCII lower-case form of c; every other byte is returned as it is. */
constexpr char AsciiLower(char c)
{
   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Equal but for the case of ASCII letters. */
bool EqualsNoCase(std::string_view a, std::string_view b);

/* text starts with prefix but for the case of ASCII letters. */
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

} // namespace Pendrix
