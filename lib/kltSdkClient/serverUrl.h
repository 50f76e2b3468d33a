/*
 * The texts a connection derives from the server address its caller gives: the URL it dials
 * and the check of a session cookie value before it goes into a cookie header.
 *
 * Callers give a bare host ("vc01", "10.0.0.5:443", "[::1]:8443") or a full URL. Only a text
 * that starts with an http or https scheme is a URL; anything else is a host and gets
 * "https://" in front, so a server named "httpsrv01" is dialled as https://httpsrv01.
 */
#pragma once

#include <string>

namespace KltSdkClient {

/* The URL to parse: the text itself when it starts with "http://" or "https://" (any letter
 * case), otherwise "https://" followed by the text. */
std::string NormalizeServerUrl(const std::string &serverUrl);

/*
 * Whether a session cookie value may be sent: it must not hold a control character (CR and LF
 * among them) nor ";", which would end the cookie and let the rest of the value add
 * attributes or further cookies of its own.
 */
bool IsValidSessionCookieValue(const std::string &value);

} // namespace KltSdkClient
