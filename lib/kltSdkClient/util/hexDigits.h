/*
 * Names and identifiers that the server, a descriptor and a caller write in different forms:
 * identifiers (byte pairs with blanks, dashed groups) compare by their hexadecimal digits
 * alone; host names that are IPv6 address literals are written between brackets. No server
 * calls.
 */
#pragma once

#include <string>

namespace YoxRuveDodCommon {

/* The hexadecimal digits of the text, in order, letters in the case they have. */
std::string KeepHexDigits(const std::string &text);

/*
 * A name without "[" that holds ":" at two or more places (an IPv6 address literal) comes
 * back between "[" and "]"; any other name comes back unchanged.
 */
std::string BracketIpv6Address(const std::string &name);

} // namespace YoxRuveDodCommon
