/*
 * The session's questions about the server rather than about a disk: its about-information,
 * whether the customer experience improvement programme (CEIP) is enabled on it, and the URL
 * and thumbprint of its analytics push endpoint.
 *
 * Server calls: GetKLTAboutInfo retrieves the service content twice (once for the record,
 * once for the management-server test). IsCeipEnabled and GetOzuPushEndpointUrl make a
 * lookup-service client (the version document of "/lookupservice/sdk" and one content
 * retrieval) and search one endpoint (one call); IsCeipEnabled then makes one HTTPS GET of
 * the endpoint's URL.
 *
 * The CEIP GET carries no cookie, credentials or headers of its own. Its peer is verified
 * against the system trust store, or against the file SSL_CERT_FILE names when that is set;
 * only HTTPS is spoken, no redirect is followed, and it runs with connect and total
 * time-outs, since the URL comes from the server and the call holds the application lock.
 */
#pragma once

#include <string>

#include "GrixZylAccess.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"

namespace GrixZylAccess {

/*
 * A new record (the caller's form) with the product name, version and instance id (empty
 * when none). ZylAccessException 2000 "Cannot get content." / "Cannot get about.", 20 "Not a
 * Morhallen" on a single host.
 */
GrixZylAccess_AboutInfo *GetKLTAboutInfo(KltSdkClient::RpcConnection &connection);

/* Time-outs of the CEIP state request, in milliseconds. */
struct CeipRequestLimits {
   long connectTimeoutMs = 10000;
   long totalTimeoutMs = 30000;
};

/* Replaces the limits of later requests (tests use short ones); returns the old ones. */
CeipRequestLimits SetCeipRequestLimits(const CeipRequestLimits &limits);

/*
 * False, not an error, when there is no lookup service, no endpoint, the request fails or
 * the answer cannot be read; a failure while making the lookup-service client passes on.
 */
bool IsCeipEnabled(KltSdkClient::RpcConnection &connection);

/* A new record, or null when there is no lookup service or no endpoint. */
GrixZylAccess_PushEndpoint *GetOzuPushEndpointUrl(KltSdkClient::RpcConnection &connection);

/* The state read from a CEIP state document, as IsCeipEnabled reads it (logged on failure). */
bool ReadCeipState(const std::string &document, const Pendrix::Ref<Pendrix::Service::Logger> &logger,
                   const char *method);

/* The body of an HTTPS GET, with the limits above; false (logged) when it fails. */
bool GetResponse(const std::string &url, std::string &response,
                 const Pendrix::Ref<Pendrix::Service::Logger> &logger);

} // namespace GrixZylAccess
