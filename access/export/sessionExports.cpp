/*
 * The session functions: each writes its entry line (where it has one), then runs its
 * operation through the shared session body, which takes the application lock and turns any
 * exception into the error record.
 *
 * A null disk path, change id or requester is refused with code 3 before any server call;
 * a null host name, thumbprint or client tag counts as the empty text. Records are built
 * whole by the session before they are handed out, so a failure hands out none.
 */
#include <memory>
#include <string>

#include "GrixZylAccess.h"
#include "access/diskQueries.h"
#include "access/sessionCall.h"
#include "access/sessionHandle.h"
#include "access/zylAccessException.h"
#include "base/utilMem.h"
#include "pendrix/app.h"

using GrixZylAccess::FromHandle;
using GrixZylAccess::LogEntry;
using GrixZylAccess::RunSessionCall;

namespace {

const char kDiskPathMissing[] = "Invalid disk path: null.";

// Reports by raising, so it must be called inside the body given to RunSessionCall, where the
// exception becomes the error record. It has to come before the pointer is converted to
// std::string, which is undefined for null.
void RequireText(const char *text, const char *refusal)
{
   if (text == nullptr) {
      throw GrixZylAccess::ZylAccessException(YOX_E_INVALID_ARG, refusal);
   }
}

// Makes optional arguments fit for std::string, which cannot be built from null. The session
// therefore cannot tell a null text from an empty one.
std::string TextOrEmpty(const char *text)
{
   return text != nullptr ? text : "";
}

} // namespace

extern "C" {

GrixZylAccess_Session *GrixZylAccess_StartSession(const GrixZylAccess_ConnectParams *params,
                                                  const char *snapshotRef,
                                                  GrixZylAccess_ErrorRecord **error)
{
   // Stays null unless the body reaches its last step, so a failed start returns null and the
   // reason is in the error record.
   GrixZylAccess_Session *session = nullptr;
   RunSessionCall(error, [&] {
      /* A constructor that raises has released what it made; the object is freed here. */
      auto handle = std::make_unique<GrixZylAccess::SessionHandle>(
         params, snapshotRef != nullptr ? snapshotRef : "");
      // Ownership passes to the caller with this release. The session then lives until it is given
      // to GrixZylAccess_StopSession.
      session = GrixZylAccess::ToHandle(handle.release());
   });
   return session;
}

void GrixZylAccess_StopSession(GrixZylAccess_Session *session)
{
   // There is no error argument to report through, and an exception must not cross into the C
   // caller, so a failure is dropped.
   try {
      Pendrix::Ref<Pendrix::System::Scheduler> scheduler =
         Pendrix::Service::GetApp()->GetScheduler();
      // The order of the declarations matters. Locals are destroyed in reverse, so the session is
      // released while the lock is still held, and the scheduler reference outlives the lock that
      // uses it.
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
   LogEntry("%1: Get NFC ticket for %2.\n", __func__, diskPath);
   GrixZylAccess_NfcTicket *ticket = nullptr;
   RunSessionCall(error, [&] {
      RequireText(diskPath, kDiskPathMissing);
      // Any non-zero readOnly counts as true. The pointer is set after the session has built the
      // whole record, which the caller releases with GrixZylAccess_FreeNfcTicket.
      ticket = FromHandle(session)->GetNfcTicket(diskPath, readOnly != 0);
   });
   return ticket;
}

GrixZylAccess_ChangedDiskAreas *
GrixZylAccess_GetChangedDiskAreas(GrixZylAccess_Session *session, const char *snapshotRef,
                                  const char *diskPath, const char *changeId,
                                  uint64_t startOffset, GrixZylAccess_ErrorRecord **error)
{
   // Null has two meanings for the caller: the call failed, or the span has no changed areas. The
   // error argument tells them apart.
   GrixZylAccess_ChangedDiskAreas *areas = nullptr;
   RunSessionCall(error, [&] {
      RequireText(diskPath, kDiskPathMissing);
      RequireText(changeId, "Invalid change id: null.");
      // The snapshot reference is passed on without a null check, because null is a valid value
      // that stands for no snapshot.
      areas = GrixZylAccess::CopyChangedDiskAreas(*FromHandle(session), snapshotRef, diskPath,
                                                  changeId, startOffset);
   });
   return areas;
}

char *GrixZylAccess_GetChangeId(GrixZylAccess_Session *session, const char *snapshotRef,
                                const char *diskPath, GrixZylAccess_ErrorRecord **error)
{
   char *changeId = nullptr;
   RunSessionCall(error, [&] {
      RequireText(diskPath, kDiskPathMissing);
      const std::string id = FromHandle(session)->GetChangeId(snapshotRef, diskPath);
      // The local string ends with the body, so the caller gets a heap copy, released with
      // GrixZylAccess_FreeChangeId. An empty id comes back as "", not as null.
      changeId = Mem_StrdupOrPanic(id.c_str());
   });
   return changeId;
}

char *GrixZylAccess_GetFileName(GrixZylAccess_Session *session, const char *diskPath,
                                GrixZylAccess_ErrorRecord **error)
{
   LogEntry("%1: Get file name for %2.\n", __func__, diskPath);
   char *fileName = nullptr;
   RunSessionCall(error, [&] {
      RequireText(diskPath, kDiskPathMissing);
      // The session already returns a heap copy, so it is handed on without a second one.
      fileName = FromHandle(session)->GetFileName(diskPath);
   });
   return fileName;
}

uint8_t GrixZylAccess_IsDiskEncrypted(GrixZylAccess_Session *session, const char *diskPath,
                                      GrixZylAccess_ErrorRecord **error)
{
   // A failed call also returns 0, so the caller must look at the error argument before taking 0
   // to mean an unencrypted disk.
   uint8_t encrypted = 0;
   RunSessionCall(error, [&] {
      RequireText(diskPath, kDiskPathMissing);
      encrypted = FromHandle(session)->IsDiskEncrypted(diskPath) ? 1 : 0;
   });
   return encrypted;
}

void GrixZylAccess_HandleDiskCryptoKey(GrixZylAccess_Session *session, int32_t action,
                                       const char *diskPath, const char *hostName,
                                       const char *hostThumbprint, const char *clientTag,
                                       GrixZylAccess_ErrorRecord **error)
{
   LogEntry("%1: Handle the key of disk %2.\n", __func__, diskPath);
   RunSessionCall(error, [&] {
      RequireText(diskPath, kDiskPathMissing);
      // The action is passed on unchecked. The session judges it, and does so after finding that
      // the disk is encrypted.
      FromHandle(session)->HandleDiskCryptoKey(action, diskPath, TextOrEmpty(hostName),
                                               TextOrEmpty(hostThumbprint),
                                               TextOrEmpty(clientTag));
   });
}

void GrixZylAccess_AllowZindle(GrixZylAccess_Session *session, const char *requester,
                               uint8_t allow, GrixZylAccess_ErrorRecord **error)
{
   RunSessionCall(error, [&] {
      RequireText(requester, "Invalid requester: null.");
      // Any non-zero allow enables and 0 disables. The session refuses the call if the connection
      // is not to a management server.
      FromHandle(session)->AllowZindle(requester, allow != 0);
   });
}

GrixZylAccess_AboutInfo *GrixZylAccess_GetKLTAboutInfo(GrixZylAccess_Session *session,
                                                       GrixZylAccess_ErrorRecord **error)
{
   LogEntry("%1: Get KLT AboutInfo.\n", __func__);
   GrixZylAccess_AboutInfo *info = nullptr;
   // The record and its three texts belong to the caller, who releases them with
   // GrixZylAccess_FreeKLTAboutInfo. A failure leaves the result null.
   RunSessionCall(error, [&] { info = GrixZylAccess::FromHandle(session)->GetKLTAboutInfo(); });
   return info;
}

uint8_t GrixZylAccess_IsCeipEnabled(GrixZylAccess_Session *session,
                                    GrixZylAccess_ErrorRecord **error)
{
   // As with the encryption query, 0 can mean either a negative answer or a failure, and the error
   // argument decides which.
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
      // The endpoint owns its address and thumbprint texts, and
      // GrixZylAccess_FreeOzuPushEndpointUrl releases them together with the record.
      endpoint = GrixZylAccess::FromHandle(session)->GetOzuPushEndpointUrl();
   });
   return endpoint;
}

} // extern "C"
