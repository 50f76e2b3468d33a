/*
 * Identifiers that the server and a descriptor write in different forms (byte pairs with
 * blanks, dashed groups) compare by their hexadecimal digits alone. No server calls.
 */
#pragma once

#include <string>

namespace YoxRuveDodCommon {

/* The hexadecimal digits of the text, in order, letters in the case they have. */
std::string KeepHexDigits(const std::string &text);

} // namespace YoxRuveDodCommon
