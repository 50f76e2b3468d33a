/*
 * Host names as a URL or a host's own summary writes them: an IPv6 address literal between
 * brackets. No server calls.
 */
#pragma once

#include <string>

namespace YoxRuveDodCommon {

/*
 * A name without "[" that holds ":" at two or more places (an IPv6 address literal) comes
 * back between "[" and "]"; any other name comes back unchanged.
 */
std::string BracketIpv6Address(const std::string &name);

} // namespace YoxRuveDodCommon
