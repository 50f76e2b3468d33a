/*
 * Feature table by minimum server version.
 */
#include "nfclib/nfcFeature.h"

#include <strings.h>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"

namespace {

// Decides whether a session's server is new enough for a feature. Each predicate reads the version
// stored in the session, finds the feature's minimum by name in the constant table and compares
// the two. The table search ignores case and stops at the first match, so a name needs one row
// only; a missing session counts as version 0 and falls below each minimum listed.
struct FeatureRow {
   const char *name;
   int32_t minServerVersion;
};

constexpr FeatureRow kFeatures[] = {
   {"ASYNCNFC", 2},
   {"CONNECTION_INFO", 3},
   {"ASYNCNFC_V2", 4},
   {"DISK_RECRYPT", 5},
   {"IOFILTERS3", 5},
   {"ABORTABLE", 6},
   {"RESOURCE_POOL", 7},
   {"SWITCHHOST_QORN", 7},
   {"FSSRVR_OBJSIZE", 8},
   {"DIRECT_AIO_MGR", 9},
   {"PMEM_DLC", NFC_PMEM_SUPPORT ? 10 : NFC_FEATURE_UNSUPPORTED},
};

} // namespace

extern "C" int32_t
Nfc_FeatureMinServerVersion(const char *name)
{
   if (name == nullptr) {
      return NFC_FEATURE_UNSUPPORTED;
   }
   for (const FeatureRow &row : kFeatures) {
      if (strcasecmp(row.name, name) == 0) {
         return row.minServerVersion;
      }
   }
   return NFC_FEATURE_UNSUPPORTED;
}

extern "C" uint32_t
NfcSessionServerVersion(const NfcSession *session)
{
   return session != nullptr ? session->serverVersion : 0;
}

extern "C" bool
IsVersionsCompatibleToSendConnectionInfo(const NfcSession *session)
{
   // Held in 64 bits so that the unsigned version and the signed minimum compare by value:
   // 0x80000000 stays 2147483648 here, where 32 signed bits would make it negative.
   int64_t version = NfcSessionServerVersion(session);
   int32_t required = Nfc_FeatureMinServerVersion("CONNECTION_INFO");
   NfcLogInfo("%s: Server version: %d version required for connection info: %d",
              "IsVersionsCompatibleToSendConnectionInfo", static_cast<int>(version), required);
   return version >= required;
}

extern "C" bool
IsVersionsCompatibleToSendSessionParams(const NfcSession *session)
{
   int64_t version = NfcSessionServerVersion(session);
   int32_t required = Nfc_FeatureMinServerVersion("ABORTABLE");
   if (version >= required) {
      return true;
   }
   NfcLogInfo("%s: Server version: %d version required for session params: %d",
              "IsVersionsCompatibleToSendSessionParams", static_cast<int>(version), required);
   return false;
}
