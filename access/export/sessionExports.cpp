/*
 * The session functions: each writes its entry line (where it has one), then runs its
 * operation through the shared session body, which takes the application lock and turns any
 * exception into the error record.
 *
 * Sessions start and stop, and answer the server questions. The disk questions need the
 * session's spec controller, which this build does not carry yet: each of those operations
 * fails with code 1 and "Operation is not available in this build.", so no call can look
 * like a success that returned nothing.
 */
#include <memory>

#include "GrixZylAccess.h"
#include "access/sessionCall.h"
#include "access/sessionHandle.h"
#include "pendrix/app.h"

using GrixZylAccess::LogEntry;
using GrixZylAccess::RunSessionCall;
using GrixZylAccess::ThrowOperationNotAvailable;

extern "C" {

GrixZylAccess_Session *GrixZylAccess_StartSession(const GrixZylAccess_ConnectParams *params,
                                                  const char *snapshotRef,
                                                  GrixZylAccess_ErrorRecord **error)
{
   GrixZylAccess_Session *session = nullptr;
   RunSessionCall(error, [&] {
      /* A constructor that raises has released what it made; the object is freed here. */
      auto handle = std::make_unique<GrixZylAccess::SessionHandle>(
         params, snapshotRef != nullptr ? snapshotRef : "");
      session = GrixZylAccess::ToHandle(handle.release());
   });
   return session;
}

void GrixZylAccess_StopSession(GrixZylAccess_Session *session)
{
   try {
      Pendrix::Ref<Pendrix::System::Scheduler> scheduler =
         Pendrix::Service::GetApp()->GetScheduler();
      Pendrix::System::Scheduler::AutoLock lock(*scheduler);
      /* Its release logs out a server session that the session logged in. */
      std::unique_ptr<GrixZylAccess::SessionHandle> handle(GrixZylAccess::FromHandle(session));
   } catch (...) {
   }
}

GrixZylAccess_NfcTicket *GrixZylAccess_GetNfcTicket(GrixZylAccess_Session *session,
                                                    const char *diskPath, uint8_t readOnly,
                                                    GrixZylAccess_ErrorRecord **error)
{
   (void)session;
   (void)readOnly;
   LogEntry("%1: Get NFC ticket for %2.\n", __func__, diskPath);
   GrixZylAccess_NfcTicket *ticket = nullptr;
   RunSessionCall(error, [] { ThrowOperationNotAvailable(); });
   return ticket;
}

GrixZylAccess_ChangedDiskAreas *
GrixZylAccess_GetChangedDiskAreas(GrixZylAccess_Session *session, const char *snapshotRef,
                                  const char *diskPath, const char *changeId,
                                  uint64_t startOffset, GrixZylAccess_ErrorRecord **error)
{
   (void)session;
   (void)snapshotRef;
   (void)diskPath;
   (void)changeId;
   (void)startOffset;
   GrixZylAccess_ChangedDiskAreas *areas = nullptr;
   RunSessionCall(error, [] { ThrowOperationNotAvailable(); });
   return areas;
}

char *GrixZylAccess_GetChangeId(GrixZylAccess_Session *session, const char *snapshotRef,
                                const char *diskPath, GrixZylAccess_ErrorRecord **error)
{
   (void)session;
   (void)snapshotRef;
   (void)diskPath;
   char *changeId = nullptr;
   RunSessionCall(error, [] { ThrowOperationNotAvailable(); });
   return changeId;
}

char *GrixZylAccess_GetFileName(GrixZylAccess_Session *session, const char *diskPath,
                                GrixZylAccess_ErrorRecord **error)
{
   (void)session;
   LogEntry("%1: Get file name for %2.\n", __func__, diskPath);
   char *fileName = nullptr;
   RunSessionCall(error, [] { ThrowOperationNotAvailable(); });
   return fileName;
}

uint8_t GrixZylAccess_IsDiskEncrypted(GrixZylAccess_Session *session, const char *diskPath,
                                      GrixZylAccess_ErrorRecord **error)
{
   (void)session;
   (void)diskPath;
   uint8_t encrypted = 0;
   RunSessionCall(error, [] { ThrowOperationNotAvailable(); });
   return encrypted;
}

void GrixZylAccess_HandleDiskCryptoKey(GrixZylAccess_Session *session, int32_t action,
                                       const char *diskPath, const char *hostName,
                                       const char *hostThumbprint, const char *clientTag,
                                       GrixZylAccess_ErrorRecord **error)
{
   (void)session;
   (void)action;
   (void)hostName;
   (void)hostThumbprint;
   (void)clientTag;
   LogEntry("%1: Handle the key of disk %2.\n", __func__, diskPath);
   RunSessionCall(error, [] { ThrowOperationNotAvailable(); });
}

void GrixZylAccess_AllowZindle(GrixZylAccess_Session *session, const char *requester,
                               uint8_t allow, GrixZylAccess_ErrorRecord **error)
{
   (void)session;
   (void)requester;
   (void)allow;
   RunSessionCall(error, [] { ThrowOperationNotAvailable(); });
}

GrixZylAccess_AboutInfo *GrixZylAccess_GetKLTAboutInfo(GrixZylAccess_Session *session,
                                                       GrixZylAccess_ErrorRecord **error)
{
   LogEntry("%1: Get KLT AboutInfo.\n", __func__);
   GrixZylAccess_AboutInfo *info = nullptr;
   RunSessionCall(error, [&] { info = GrixZylAccess::FromHandle(session)->GetKLTAboutInfo(); });
   return info;
}

uint8_t GrixZylAccess_IsCeipEnabled(GrixZylAccess_Session *session,
                                    GrixZylAccess_ErrorRecord **error)
{
   uint8_t enabled = 0;
   RunSessionCall(error, [&] {
      enabled = GrixZylAccess::FromHandle(session)->IsCeipEnabled() ? 1 : 0;
   });
   return enabled;
}

GrixZylAccess_PushEndpoint *GrixZylAccess_GetOzuPushEndpointUrl(GrixZylAccess_Session *session,
                                                                GrixZylAccess_ErrorRecord **error)
{
   LogEntry("%1: Get OZU push endpoint Url.\n", __func__);
   GrixZylAccess_PushEndpoint *endpoint = nullptr;
   RunSessionCall(error, [&] {
      endpoint = GrixZylAccess::FromHandle(session)->GetOzuPushEndpointUrl();
   });
   return endpoint;
}

} // extern "C"
