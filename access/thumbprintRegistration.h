/*
 * Recording the caller's server thumbprint in the process-wide thumbprint store, where the
 * server connection finds the thumbprint its TLS peer must have.
 *
 * The first thumbprint a host gets stays until the store lets it lapse (300 seconds without
 * renewal): a later session naming the same host with another thumbprint does not replace it.
 * The store files the host under its host key (a bracketed IPv6 literal loses its brackets),
 * the key under which the connection looks up the host of the URL it dials.
 */
#pragma once

#include <cstddef>

#include "GrixZylAccess.h"

namespace YoxRuveDodCommon {

/* Host texts of this length or longer are refused. */
inline constexpr size_t kMaxServerNameLength = 128;

/*
 * Registers params.thumbprint (not null) for params.serverName. The text is parsed before the
 * store is consulted, so a text that is no thumbprint is refused whatever the store holds.
 * Raises GrixZylAccess::ZylAccessException with code 3 for a null or too long server name and
 * for a thumbprint text that does not parse.
 */
void RegisterThumbprint(const GrixZylAccess::ConnectParams &params);

} // namespace YoxRuveDodCommon
