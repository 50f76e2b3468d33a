/*
 * Small helpers for the HTTP client tests: user agents to a URL the way the server connection
 * makes them, and reading a whole response body.
 */
#pragma once

#include "pendrix/http.h"

#include <string>

namespace GzaTest {

/*
 * A user agent for the scheme, host and port of url. With https, a TLS connection specification with a
 * client context without key or certificate, the URL's host as TLS host unless sslHost is given,
 * and the thumbprint text (empty: trusted chain). The time-outs are the defaults unless given.
 */
Pendrix::Ref<Pendrix::Http::UserAgent> MakeAgent(const std::string &url,
                                                 const std::string &thumbprint,
                                                 Pendrix::Ref<Pendrix::Http::CookieStore> cookies = nullptr,
                                                 const std::string &sslHost = "",
                                                 const Pendrix::Http::Timeouts &timeouts = {});

/* GET of the URL's path through the agent. */
Pendrix::Ref<Pendrix::Http::Response> Get(const Pendrix::Ref<Pendrix::Http::UserAgent> &agent,
                                          const std::string &path);

/* The body, read in 512-byte pieces until the reader reports the end. */
std::string ReadBody(const Pendrix::Ref<Pendrix::Http::Response> &response);

} // namespace GzaTest
