/*
 * The one-line JSON records the scripted test peers (tools/hostsim) log, one object a line,
 * read without a JSON library: the peers write flat objects with ", " and ": " separators.
 */
#pragma once

#include <string>

namespace GzaTest {

/*
 * The value of key in a one-line object: a string's text with its escapes undone (\n, \r, \t,
 * \uXXXX for one byte, any other escaped character as itself), or the text of a number, true,
 * false or null; "" when the key is missing.
 */
std::string JsonLineValue(const std::string &line, const std::string &key);

} // namespace GzaTest
