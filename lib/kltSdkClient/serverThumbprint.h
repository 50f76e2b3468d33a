/*
 * The thumbprint a connection expects of its server, as the process-wide thumbprint store holds
 * it for the host the connection dials.
 */
#pragma once

#include <cstdint>
#include <string>

namespace KltSdkClient {

/* Every thumbprint a caller registers or a connection looks up has this digest type. */
inline constexpr uint32_t kServerThumbprintDigestType = 1;

/*
 * The stored thumbprint text for the host of the server URL ("vc01", "[::1]": an IPv6 literal
 * keeps its brackets, the store's host key drops them), "" when the store holds none.
 */
std::string StoredServerThumbprint(const std::string &urlHost);

} // namespace KltSdkClient
