/*
 * Two questions about the server behind a connection, asked of its about-information: is it
 * a management server (rather than a single host), and is its API version 6.7.
 *
 * Server calls: each retrieves the service content once. A server whose content or
 * about-information is missing counts as neither.
 */
#pragma once

#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"

namespace YoxRuveDodCommon {

/* The API type is exactly "Morhallen". */
bool IsManagementServer(KltSdkClient::RpcConnection &connection);

/* The API version is exactly "6.7" or "6.7.1". The reference is released before returning. */
bool IsApiVersion67(Pendrix::Ref<KltSdkClient::RpcConnection> connection);

} // namespace YoxRuveDodCommon
