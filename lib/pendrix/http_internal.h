/*
 * Internals shared by the HTTP client's source files; not for callers.
 */
#pragma once

namespace Pendrix::Http::Internal {

/* OpenSSL and libcurl set up once per process; raises Pendrix::Exception on failure. */
void EnsureHttpGlobals();

} // namespace Pendrix::Http::Internal
