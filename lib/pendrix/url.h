/*
 * HTTP URLs as the runtime's HTTP clients use them: scheme, host, port and request path.
 *
 * Only "http" and "https" (any letter case) are accepted. The host is a DNS name, an IPv4
 * address or a bracketed IPv6 literal; an IPv6 host keeps its brackets ("[::1]"), so that it can
 * be put back into a URL or a Host header as it is. The port defaults to 80 or 443. The path is
 * everything after the authority up to a fragment, query included, and is "/" when the URL has
 * none. User information ("user@host") is refused: a URL that names a server must not be able to
 * look like one server while dialling another.
 */
#pragma once

#include <string>
#include <string_view>

namespace Pendrix::Http {

struct HttpURL {
   bool useSsl = false; /* https */
   std::string host;    /* as written; IPv6 literals keep their brackets */
   int port = 0;        /* 1 to 65535 */
   std::string path;    /* starts with "/", query included, fragment dropped */
};

/* Splits an absolute http or https URL; raises Pendrix::Exception naming the fault. */
HttpURL ParseHttpURL(std::string_view url);

/* The host without the brackets of an IPv6 literal ("[::1]" gives "::1"). */
std::string StripHostBrackets(std::string_view host);

/* The host as it goes into a URL: an IPv6 literal gets brackets when it has none. */
std::string BracketHostForURL(std::string_view host);

} // namespace Pendrix::Http
