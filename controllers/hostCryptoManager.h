/*
 * The host that serves a datastore's disk, and that host's crypto manager: where a
 * first-class disk's key is pushed before the disk is opened over NFC, and removed after.
 *
 * Server calls: the datastore's host mounts; per mounted and accessible host its summary;
 * then the found host's run-time state (and, while it is not in the safe crypto state, one
 * ConfigureCryptoKey and up to ten more reads one second apart) and its configuration
 * manager.
 */
#pragma once

#include <string>

#include "ferun/moRef.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

/*
 * The first host mounting the datastore (mounted and accessible) whose summary's name, IPv6
 * literals bracketed, and thumbprint equal the given ones, letter case aside; null if none.
 * A host whose summary has no configuration or no thumbprint never matches.
 */
Pendrix::Ref<Zyl::HostSystem> FindDatastoreHost(KltSdkClient::RpcConnection &connection,
                                                const Pendrix::Ref<Ferun::MoRef> &datastore,
                                                const std::string &hostName,
                                                const std::string &sslThumbprint);

/*
 * The KMS crypto manager of that host, once the host is in the safe crypto state or ten
 * one-second polls have passed. KltSdkClient::KltSdkException "cannot find the host", or
 * "cannot cast the crypto manager to CryptoManagerHostKMS" for a host whose crypto manager
 * is of another kind or missing.
 */
Pendrix::Ref<Zyl::Encryption::CryptoManagerHostKMS> GetHostCryptoManager(
   KltSdkClient::RpcConnection &connection, const Pendrix::Ref<Ferun::MoRef> &datastore,
   const std::string &hostName, const std::string &sslThumbprint);

} // namespace YoxRuveDodCommon::Controller
