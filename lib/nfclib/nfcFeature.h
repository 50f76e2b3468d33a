/*
 * Features by server NFC version: a feature is usable on a session when the server version
 * stored in the session (0 for no session) is at least the feature's minimum.
 */
#pragma once

#include <cstdint>

struct NfcSession;

/* Build switches of the library. */
#define NFC_PMEM_SUPPORT 0
#define NFC_HOST_SWITCH_SUPPORT 1
#define NFC_STREAMING_OVER_ZORKEL_SUPPORT 0

/* Minimum of a feature that no server has. */
#define NFC_FEATURE_UNSUPPORTED 2147483647

extern "C" {
/* Minimum server version of the named feature (case ignored); NFC_FEATURE_UNSUPPORTED for
 * NULL or an unknown name. */
int32_t Nfc_FeatureMinServerVersion(const char *name);
/* Server version of the session, 0 for NULL. */
uint32_t NfcSessionServerVersion(const NfcSession *session);
/* The server takes connection data ("CONNECTION_INFO"); logs the versions each time. */
bool IsVersionsCompatibleToSendConnectionInfo(const NfcSession *session);
/* The server takes session parameters ("ABORTABLE"); logs the versions when it does not. */
bool IsVersionsCompatibleToSendSessionParams(const NfcSession *session);
}
