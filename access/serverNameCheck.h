/*
 * The one check of the caller's server name, made before anything uses it: it must be given
 * and shorter than 128 characters (the host buffer of the thumbprint store's callers).
 */
#pragma once

namespace GrixZylAccess {

/* Raises ZylAccessException with code 3 and the reason. */
void CheckServerName(const char *serverName);

} // namespace GrixZylAccess
