/*
 * The status line of an HTTP response ("HTTP/1.1 404 Not Found"), the first text a server
 * sends back; read by the user agent's header callback.
 */
#pragma once

#include <string>
#include <string_view>

namespace Pendrix::Http::Internal {

/*
 * Reads line (without its line break) into code and reason. False unless it has "HTTP/", a
 * version of one digit or digit.digit, one space, a three-digit code of at least 100 and then
 * nothing or a space and the reason; code and reason are of no use then.
 */
bool ParseStatusLine(std::string_view line, int &code, std::string &reason);

} // namespace Pendrix::Http::Internal
