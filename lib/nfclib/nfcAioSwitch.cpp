/*
 * The host switch of an AIO client session: on the server's request the session moves to
 * another server without its caller reopening anything. The switch thread connects to the new
 * server, quiesces the session (exclusive session async lock), closes every file and the AIO
 * session on the old server, swaps the connection, reopens the AIO session and every file on
 * the new server and re-applies the socket options and the resource-pool tag.
 *
 * The connection is swapped under "NfcAioLock" while the receive loop is parked (it waits while
 * the state is CLOSE_SESSION or SWAP_TO_NEW_SERVER) and the send loop has nothing to send (only
 * forSwitch operations are admitted, and none is queued then), so every later use of the new
 * handle by either loop is ordered after the swap by that lock. The new connection is in
 * full-duplex mode before the receive loop is let go.
 */
#include <cstring>
#include <iterator>

#include "base/hostinfoClock.h"
#include "base/utilMem.h"
#include "connect/cnx.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNames.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "ssl/sslVerify.h"

namespace {

const char kTag[] = "NfcAioSwitchHostThread";

int64_t
NowMs()
{
   return static_cast<int64_t>(Hostinfo_MonotonicNanos() / 1000000);
}

/* What one run of the workflow measured; -1 for what it did not reach. */
struct SwitchTimes {
   int64_t start = -1;
   int64_t preCallback = -1;
   int64_t postCallback = -1;
   int64_t lockAcquire = -1;
   // A clock reading, as start is, not a duration. ioBlocked is counted from it and so includes
   // the wait for the session lock.
   int64_t lockStart = -1;
   int64_t ioBlocked = -1;
};

// For code that does not hold the AIO lock; code that does, such as SwapAndOpenSession, calls
// NfcAioSwitchHostSetState directly. It wakes nobody, so a waiter sees the new state at its next
// wake-up.
void
SetState(NfcSession *session, uint32_t state)
{
   NfcAioLock(session);
   NfcAioSwitchHostSetState(session, state);
   NfcAioUnlock(session);
}

bool
Failed(const char *format, NfcErrorCode result, const char *tag = kTag)
{
   if (result == NFC_SUCCESS) {
      return false;
   }
   NfcLogError(format, tag, Nfc_ErrCodeName(result));
   return true;
}

// Copies the callback under the AIO lock but calls it without, so the callback can use functions
// that take that lock. Success guarantees a target that is not null, on which the later steps
// rely: a callback that reports success without one is turned into NFC_INVALID_ARGUMENT. The
// target is not freed here; it goes on to the post-switch callback.
NfcErrorCode
CallPreSwitch(NfcSession *session, NfcSwitchTarget **target)
{
   static const char tag[] = "NfcAioPreSwitchHostCallback";
   NfcAioLock(session);
   NfcPreSwitchHostCb callback = session->hostSwitchCallbacks.preSwitchCb;
   void *arg = session->hostSwitchCallbacks.preSwitchArg;
   NfcAioUnlock(session);
   if (callback == nullptr) {
      NfcLogWarning("%s: PreSwitchHost callback is not set", tag);
      return NFC_CALLBACK_NOT_SET;
   }
   NfcErrorCode result = callback(arg, target);
   if (result == NFC_SUCCESS && *target == nullptr) {
      result = NFC_INVALID_ARGUMENT;
   }
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to execute host switch callback: %s\n", tag,
                  Nfc_ErrCodeName(result));
      return result;
   }
   const NfcSwitchTarget *t = *target;
   NfcLogInfo("%s: Switching to server %s port %u thumbprint %s NFC service endpoint %s\n", tag,
              t->serverIp != nullptr ? t->serverIp : "", t->port,
              t->sslThumbprint != nullptr ? t->sslThumbprint : "",
              Nfc_AgentTypeName(t->agentType));
   return NFC_SUCCESS;
}

bool
HasText(const char *text)
{
   return text != nullptr && text[0] != '\0';
}

// Compares the names byte by byte, so the same machine under another spelling is not recognised.
// If the target has no host name or there is no current connection, the answer is false and the
// switch goes ahead.
bool
IsCurrentHost(NfcSession *session, const NfcSwitchTarget *target)
{
   if (!HasText(target->hostName) || session->cnxSlot == nullptr ||
       *session->cnxSlot == nullptr) {
      return false;
   }
   const char *current = Nfc_GetConnectionHostId(session->cnxSlot);
   return current != nullptr && strlen(current) == strlen(target->hostName) &&
          memcmp(current, target->hostName, strlen(current)) == 0;
}

// Opens a second connection beside the one in use, which keeps carrying the session until
// Nfc_SwitchToNewServer. The host name is preferred and the IP address is the fallback; the same
// text goes into the verify parameters.
NfcErrorCode
ConnectToNewServer(NfcSession *session, const NfcSwitchTarget *target, char **errorText)
{
   SSLVerifyParam verify;
   memset(&verify, 0, sizeof verify);
   const char *host = HasText(target->hostName) ? target->hostName : target->serverIp;
   if (host == nullptr) {
      host = "";
   }
   /* Both fields stay NUL-terminated: the zero fill ends what is copied. */
   memcpy(verify.hostName, host, strnlen(host, sizeof verify.hostName - 1));
   if (target->sslThumbprint != nullptr) {
      memcpy(verify.expectedThumbprint, target->sslThumbprint,
             strnlen(target->sslThumbprint, sizeof verify.expectedThumbprint - 1));
   }
   NfcErrorCode result = Nfc_ConnectToNewServer(
      host, &verify, nullptr, target->sessionId != nullptr ? target->sessionId : "",
      target->agentType, target->port, session->encrypted, nullptr, errorText, -1, session);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Connecting to new server for switch host failed: %s\n", kTag,
                  errorText != nullptr && *errorText != nullptr ? *errorText
                                                                : Nfc_ErrCodeName(result));
   }
   return result;
}

void
CloseDone(uint32_t result, void *arg, void *)
{
   (void)NfcAioCloseFileForSwitchCb(result, static_cast<NfcAioFile *>(arg));
}

void
OpenDone(uint32_t result, void *arg, void *)
{
   (void)NfcAioOpenFileForSwitchCb(result, static_cast<NfcAioFile *>(arg));
}

/*
 * Lock held: the files of list from the last to the first (a counted array; NULL when none),
 * leaving out those a caller's close is taking away (their replies free them).
 */
NfcAioFile **
Snapshot(NfcSession *session, NfcAioList *list, int32_t *count)
{
   *count = 0;
   if (list->count == 0) {
      return nullptr;
   }
   // A copy is needed because completions take files off the list while the caller works through
   // it without the lock. The list count is room enough, as files being closed are left out. A
   // null return means an empty list with count 0, but failed memory with count -1.
   NfcAioFile **files = static_cast<NfcAioFile **>(
      NfcAioCalloc(session, static_cast<size_t>(list->count), sizeof(NfcAioFile *), false));
   if (files == nullptr) {
      *count = -1;
      return nullptr;
   }
   for (NfcAioListNode *n = list->head; n != nullptr; n = n->next) {
      NfcAioFile *file = static_cast<NfcAioFile *>(n->data);
      if (!file->closing) {
         files[(*count)++] = file;
      }
   }
   // With f1, f2, f3 open the array becomes f3, f2, f1. If the closes complete in that order,
   // closedForSwitch holds f3, f2, f1, and the second snapshot turns it round again, so the files
   // are reopened as f1, f2, f3.
   for (int32_t i = 0, j = *count - 1; i < j; i++, j--) {
      NfcAioFile *t = files[i];
      files[i] = files[j];
      files[j] = t;
   }
   return files;
}

void
FreeSnapshot(NfcSession *session, NfcAioFile **files)
{
   void *p = files;
   NfcAioFree(session, &p, 0);
}

/* Waits until list is empty or the session broke; the switch result, else the fault. */
NfcErrorCode
WaitEmpty(NfcSession *session, NfcAioList *list)
{
   NfcAioLock(session);
   while (list->count > 0 && session->aioFatalError == NFC_SUCCESS) {
      NfcAioWait(session);
   }
   // An empty list does not mean success, because a file with a failed close or open leaves the
   // list too. The recorded result goes first as the more exact one; the session fault is used
   // when no file reported a failure.
   NfcErrorCode result = static_cast<NfcErrorCode>(session->aioContext->switchResult);
   if (result == NFC_SUCCESS && session->aioFatalError != NFC_SUCCESS) {
      result = static_cast<NfcErrorCode>(session->aioFatalError);
   }
   NfcAioUnlock(session);
   return result;
}

// Schedules the closes and waits until the callbacks have emptied openFiles. Files that a caller
// is already closing are not in the snapshot, but the wait covers them. switchResult is reset here
// and not in OpenAllFiles, which is reached with it still NFC_SUCCESS since WaitEmpty returns it.
NfcErrorCode
CloseAllFiles(NfcSession *session)
{
   static const char tag[] = "NfcAioCloseAllFilesForSwitch";
   NfcAioContext *ctx = session->aioContext;
   NfcLogInfo("%s: Closing all files during switching\n", tag);
   NfcAioLock(session);
   ctx->switchResult = NFC_SUCCESS;
   int32_t count = 0;
   NfcAioFile **files = Snapshot(session, &ctx->openFiles, &count);
   NfcAioUnlock(session);
   if (count < 0) {
      return NFC_NO_MEMORY;
   }
   for (int32_t i = 0; i < count; i++) {
      NfcAioFile *file = files[i];
      NfcErrorCode result = NfcAioCloseFileInt(file, nullptr, CloseDone, file, true);
      // NFC_ASYNC promises a callback. For other results the callback is run here, so that the
      // file still leaves openFiles and the wait can end; the special code makes it keep its
      // server handle.
      if (result != NFC_ASYNC) {
         NfcLogError("%s: Received a failure while scheduling file close for filename: %s "
                     "ioSessionResult: %s\n",
                     tag, file->path, Nfc_ErrCodeName(result));
         (void)NfcAioCloseFileForSwitchCb(NFC_AIO_SCHEDULE_ERROR, file);
      }
   }
   FreeSnapshot(session, files);
   return WaitEmpty(session, &ctx->openFiles);
}

// Waits for the old server's answer, so that nothing of the old exchange is left on the connection
// when it is swapped. The op is marked forSwitch, or it would be held back by the very switch that
// waits for it.
NfcErrorCode
CloseOldSession(NfcSession *session)
{
   static const char tag[] = "NfcAioCloseSessionForSwitch";
   NfcLogInfo("%s: Closing AIO session with old server for switching to a new server.\n", tag);
   NfcAioLock(session);
   NfcErrorCode result;
   NfcAioOp *op = NfcAioQueueSessionOp(session, tag, NFC_AIO_MSG_CLOSE_SESSION, true, &result);
   if (op != nullptr) {
      result = static_cast<NfcErrorCode>(NfcAioWaitAndComplete(session, op));
   } else if (result == NFC_NO_MEMORY) {
      NfcLogError("%s: Failed to add message to close session with old server while switching "
                  "to the new server\n",
                  tag);
   }
   NfcAioUnlock(session);
   return result;
}

/* The connection swap and the classic exchanges on the new one, while both loops are idle. */
NfcErrorCode
SwapAndOpenSession(NfcSession *session)
{
   static const char openTag[] = "NfcAioSwitchHostOpenSession";
   NfcAioContext *ctx = session->aioContext;
   // Held over the swap, the open exchange and the mode change, network waits included, so other
   // users of the AIO lock wait as long. Letting go earlier would let a loop at a connection that
   // is not ready.
   NfcAioLock(session);
   NfcErrorCode result = Nfc_SwitchToNewServer(session);
   if (Failed("%s: Unable to switch connection to new server: %s\n", result)) {
      NfcAioUnlock(session);
      return result;
   }
   result = NfcAioSendAioSessionOpenMsg(session);
   if (!Failed("%s: Failed to send AIO session open message for switch host: %s\n", result,
               openTag)) {
      /* From here the receive loop reads the connection while the send loop writes it. */
      result = NfcNet_SetFullDuplex(session);
   }
   if (result == NFC_SUCCESS) {
      // This state lets the receive loop go, so it is set after the mode change; the broadcast is
      // needed because the loop is asleep in its wait.
      NfcAioSwitchHostSetState(session, NFC_AIO_SWITCH_HOST_OPEN_SESSION);
      NfcAioBroadcast(session);
   }
   NfcAioUnlock(session);
   if (result == NFC_SUCCESS) {
      NfcAioSessionParams params{ctx->flags, ctx->ioBufferSize, ctx->ioBufferCount,
                                 ctx->logLevel};
      result = NfcAioDoOpenSessionOp(session, &params, true);
      (void)Failed("%s: Failed to complete open session operation for switch host: %s\n",
                   result, openTag);
   }
   (void)Failed("%s: Unable to open AIO session for switch host: %s\n", result);
   return result;
}

// Copies the saved values under the lock and applies them without it, since both setters take it.
// Failures are just logged and the switch goes on. A zero pool counts as nothing saved, as do
// options that are all 0 or less. The flag true is passed because this thread already holds the
// session async lock.
void
ReapplySessionSettings(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   bool anyOption = false;
   for (int32_t value : ctx->savedSocketOptions) {
      anyOption = anyOption || value > 0;
   }
   NfcAioSocketOptions options{ctx->savedSocketOptions[0], ctx->savedSocketOptions[1],
                               ctx->savedSocketOptions[2], ctx->savedSocketOptions[3],
                               ctx->savedSocketOptions[4], ctx->savedSocketOptions[5]};
   uint32_t pool = ctx->savedResourcePool;
   NfcAioUnlock(session);
   if (anyOption) {
      NfcErrorCode result = NfcAioSetSocketOptionsInt(session, &options, true);
      if (result != NFC_SUCCESS) {
         NfcLogWarning("%s: Failed to set socket options for switch host: %s\n", kTag,
                       Nfc_ErrCodeName(result));
      }
   }
   if (pool != 0) {
      NfcErrorCode result = NfcAioSetResourcePoolInt(session, pool, true);
      if (result != NFC_SUCCESS) {
         NfcLogWarning("%s: Failed to set resource pool tag for switch host: %s\n", kTag,
                       Nfc_ErrCodeName(result));
      }
   }
}

NfcErrorCode
OpenAllFiles(NfcSession *session)
{
   static const char tag[] = "NfcAioOpenFilesForSwitch";
   NfcAioContext *ctx = session->aioContext;
   NfcLogInfo("%s: Open all closed files during switching\n", tag);
   NfcAioLock(session);
   int32_t count = 0;
   NfcAioFile **files = Snapshot(session, &ctx->closedForSwitch, &count);
   NfcAioUnlock(session);
   if (count < 0) {
      return NFC_NO_MEMORY;
   }
   for (int32_t i = 0; i < count; i++) {
      NfcAioFile *file = files[i];
      NfcAioLock(session);
      bool scheduleError = file->switchResult == NFC_AIO_SCHEDULE_ERROR;
      if (scheduleError) {
         file->switchResult = NFC_SUCCESS;
      }
      NfcAioUnlock(session);
      if (scheduleError) {
         /* Its close never reached the server: the old handle still stands there. */
         (void)NfcAioOpenFileForSwitchCb(NFC_SUCCESS, file);
         continue;
      }
      /* The stored block as the file was opened, with no server handle; the new server names its own. */
      uint8_t block[NFC_AIO_OPEN_BLOCK_SIZE];
      memcpy(block, file->openReply, sizeof block);
      // kOpenHandle and kOpenBlock are offsets from the same start, so their difference is the
      // place inside the block: 40 and 24, say, would give 16. The change is made in the copy;
      // file->openReply keeps its bytes.
      NfcAioPut64(block, NfcAioOff::kOpenHandle - NfcAioOff::kOpenBlock, 0);
      NfcErrorCode result = NfcAioOpenBackingInt(session, file->path, file->basePath, block,
                                                 file, nullptr, OpenDone, file, true);
      if (result != NFC_ASYNC) {
         NfcLogError("%s: Failed to schedule open file request. Error: %s\n", tag,
                     Nfc_ErrCodeName(result));
         (void)NfcAioOpenFileForSwitchCb(result, file);
      }
   }
   FreeSnapshot(session, files);
   return WaitEmpty(session, &ctx->closedForSwitch);
}

/* The failure end: puts files back, drops a pending connection, names the outcome. */
uint32_t
FailureEnd(NfcSession *session, NfcErrorCode error)
{
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   // Parked files return to openFiles, where NextFileToClose looks for them. Their closing mark is
   // cleared, or a later close would take them for files whose reply is still due.
   while (ctx->closedForSwitch.count > 0) {
      NfcAioFile *file = static_cast<NfcAioFile *>(NfcAioListPop(session, &ctx->closedForSwitch));
      file->closing = 0;
      if (!NfcAioListAppend(session, &ctx->openFiles, file)) {
         NfcAioFreeFile(session, file);
      }
   }
   // A connection that was made but not swapped in is dropped here, and the pointer is cleared so
   // that no later switch frees it again.
   if (session->switchCnx != nullptr) {
      Cnx_FreeConnection(session->switchCnx);
      session->switchCnx = nullptr;
   }
   if (session->switchNet != nullptr) {
      (void)NfcNet_CloseSwitchHandle(session);
   }
   uint32_t state = ctx->switchState;
   uint32_t result;
   // Until the new connection stands, nothing was taken from the old session, so it carries on.
   // From SESSION_EXCL_LOCKED on the session is ended, even if the lock was refused and no file
   // was closed yet. The state must still be the one that failed when this runs; the thread sets
   // it to NONE afterwards.
   if (state == NFC_AIO_SWITCH_HOST_INIT || state == NFC_AIO_SWITCH_HOST_CONNECT_TO_NEW_SERVER) {
      NfcLogInfo("Switching session to new server failed with a recoverable error%s. Continuing "
                 "to run on current server.\n",
                 Nfc_ErrCodeName(error));
      result = NFC_SERVER_SWITCHING_FAILED;
   } else {
      NfcLogError("Switching session to new server failed with an unrecoverableerror: %s. "
                  "Terminating session.\n",
                  Nfc_ErrCodeName(error));
      result = NFC_SERVER_SHUTDOWN;
      NfcAioLogFatalSessionErrorLocked(session, NFC_SERVER_SHUTDOWN);
   }
   NfcAioBroadcast(session);
   NfcAioUnlock(session);
   return result;
}

/* Moves file from one list to the other; false when it could not be queued there. */
bool
MoveFile(NfcSession *session, NfcAioList *from, NfcAioList *to, NfcAioFile *file)
{
   (void)NfcAioListRemove(session, from, file);
   return NfcAioListAppend(session, to, file);
}

// Lock held. The file keeps its latest result and the context the first failure: results of
// success, E1 and E2 in turn leave E1, which WaitEmpty returns.
void
NoteResult(NfcAioContext *ctx, NfcAioFile *file, uint32_t result)
{
   file->switchResult = result;
   if (ctx->switchResult == NFC_SUCCESS) {
      ctx->switchResult = result;
   }
}

} // namespace

// The table is indexed by the state's number, so a new state must be entered at its own place.
// With nine names, 8 is the last valid index and 9 gives the fallback text.
extern "C" const char *
NfcAioSwitchHostStateName(uint32_t state)
{
   static const char *const names[] = {
      "NFC_AIO_SWITCH_HOST_NONE",
      "NFC_AIO_SWITCH_HOST_INIT",
      "NFC_AIO_SWITCH_HOST_CONNECT_TO_NEW_SERVER",
      "NFC_AIO_SWITCH_HOST_SESSION_EXCL_LOCKED",
      "NFC_AIO_SWITCH_HOST_CLOSE_FILE",
      "NFC_AIO_SWITCH_HOST_CLOSE_SESSION",
      "NFC_AIO_SWITCH_HOST_SWAP_TO_NEW_SERVER",
      "NFC_AIO_SWITCH_HOST_OPEN_SESSION",
      "NFC_AIO_SWITCH_HOST_OPEN_FILE",
   };
   return state < std::size(names) ? names[state] : "Unrecognized Switch Host State";
}

extern "C" void
NfcAioSwitchHostSetState(NfcSession *session, uint32_t state)
{
   NfcAioContext *ctx = session->aioContext;
   NfcLogInfo("%s: Transitioning from state %s to state %s.\n", "NfcAioSwitchHostSetState",
              NfcAioSwitchHostStateName(ctx->switchState), NfcAioSwitchHostStateName(state));
   ctx->switchState = state;
}

// Takes the AIO lock, so the caller must not hold it. The file is moved to closedForSwitch whether
// its close succeeded or not, because WaitEmpty waits for openFiles to drain; a failure is passed
// on through NoteResult.
extern "C" bool
NfcAioCloseFileForSwitchCb(uint32_t result, NfcAioFile *file)
{
   NfcSession *session = file->session;
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   NfcLogInfo("Switch initiated close file callback for %s returned with return code %s\n",
              file->path, Nfc_ErrCodeName(result));
   // A close that was not scheduled did not reach the server, so the handle is kept; after other
   // results it is forgotten.
   if (result != NFC_AIO_SCHEDULE_ERROR) {
      file->serverHandle = 0;
   }
   NoteResult(ctx, file, result);
   if (!MoveFile(session, &ctx->openFiles, &ctx->closedForSwitch, file)) {
      /* Left out of both lists it would be lost: it stays open and the switch fails. */
      (void)NfcAioListAppend(session, &ctx->openFiles, file);
      NoteResult(ctx, file, NFC_NO_MEMORY);
   }
   NfcAioBroadcast(session);
   NfcAioUnlock(session);
   return result == NFC_SUCCESS;
}

// Puts a file back on openFiles after its reopening, failed or not, and clears closing so that it
// can be closed normally later. A failure is recorded by NoteResult and fails the switch as a
// whole.
extern "C" bool
NfcAioOpenFileForSwitchCb(uint32_t result, NfcAioFile *file)
{
   NfcSession *session = file->session;
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   NfcLogInfo("Switch Initiated open file callback for %s(%p) with return code %s\n", file->path,
              static_cast<void *>(file), Nfc_ErrCodeName(result));
   if (!MoveFile(session, &ctx->closedForSwitch, &ctx->openFiles, file)) {
      NfcLogError("%s: Failed to enqueue file %s(%p) into openFileQueue\n",
                  "NfcAioOpenFileForSwitchCb", file->path, static_cast<void *>(file));
      /* The failure end puts it back from closedForSwitch. */
      (void)NfcAioListAppend(session, &ctx->closedForSwitch, file);
      if (result == NFC_SUCCESS) {
         result = NFC_NO_MEMORY;
      }
   }
   file->closing = 0;
   NoteResult(ctx, file, result);
   NfcAioBroadcast(session);
   NfcAioUnlock(session);
   return result == NFC_SUCCESS;
}

// The first failure skips the remaining steps and leads to FailureEnd. The state is set ahead of
// the work it names, since the receive loop and FailureEnd decide by it. Callers' requests go on
// during the pre-switch callback and the connect; they are held back from the exclusive lock until
// its release near the end.
extern "C" void
NfcAioSwitchHostThread(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   SwitchTimes times;
   NfcLogInfo("%s: Start AIO Switch Host workflow.\n", kTag);
   times.start = NowMs();
   NfcSwitchTarget *target = nullptr;
   char *errorText = nullptr;
   bool locked = false;

   int64_t before = NowMs();
   NfcErrorCode error = CallPreSwitch(session, &target);
   times.preCallback = NowMs() - before;
   if (error == NFC_SUCCESS && IsCurrentHost(session, target)) {
      NfcLogError("%s: Cannot switch session as the new server selected for switch is same as "
                  "existing server: %s\n",
                  kTag, target->hostName);
      error = NFC_INVALID_ARGUMENT;
   }
   if (error == NFC_SUCCESS) {
      SetState(session, NFC_AIO_SWITCH_HOST_CONNECT_TO_NEW_SERVER);
      error = ConnectToNewServer(session, target, &errorText);
   }
   if (error == NFC_SUCCESS) {
      SetState(session, NFC_AIO_SWITCH_HOST_SESSION_EXCL_LOCKED);
      times.lockStart = NowMs();
      error = NfcAioAcquireSessionAsyncLockInt(session, nullptr, true);
      times.lockAcquire = NowMs() - times.lockStart;
      locked = error == NFC_SUCCESS;
      (void)Failed("%s: Unable to grab session lock for switch host: %s\n", error);
   }
   if (error == NFC_SUCCESS) {
      SetState(session, NFC_AIO_SWITCH_HOST_CLOSE_FILE);
      error = CloseAllFiles(session);
      (void)Failed("%s: Unable to close files for switch host: %s\n", error);
   }
   if (error == NFC_SUCCESS) {
      SetState(session, NFC_AIO_SWITCH_HOST_CLOSE_SESSION);
      error = CloseOldSession(session);
      (void)Failed("%s: Unable to close session for switch host: %s\n", error);
   }
   if (error == NFC_SUCCESS) {
      SetState(session, NFC_AIO_SWITCH_HOST_SWAP_TO_NEW_SERVER);
      error = SwapAndOpenSession(session);
   }
   if (error == NFC_SUCCESS) {
      ReapplySessionSettings(session);
      SetState(session, NFC_AIO_SWITCH_HOST_OPEN_FILE);
      error = OpenAllFiles(session);
      (void)Failed("%s: Unable to open files for switch host: %s\n", error);
   }
   uint32_t result = error == NFC_SUCCESS ? NFC_SUCCESS : FailureEnd(session, error);

   NfcAioLock(session);
   NfcAioSwitchHostSetState(session, NFC_AIO_SWITCH_HOST_NONE);
   NfcAioBroadcast(session);
   // The post callback is called after success and failure alike, with a null target possible if
   // the pre-switch callback gave none. It runs without the AIO lock, but the exclusive session
   // lock may still be held, so a request made from it that needs that lock would wait for this
   // thread.
   NfcPostSwitchHostCb post = session->hostSwitchCallbacks.postSwitchCb;
   void *postArg = session->hostSwitchCallbacks.postSwitchArg;
   NfcAioUnlock(session);
   NfcLogInfo("%s: Calling post Switch Host callback: %s %p\n", kTag, Nfc_ErrCodeName(result),
              static_cast<void *>(target));
   if (post != nullptr) {
      before = NowMs();
      post(postArg, result, target);
      times.postCallback = NowMs() - before;
   }
   Mem_Free(errorText);
   if (locked) {
      NfcAioLock(session);
      ctx->exclusiveWanted = 0;
      NfcAioUnlock(session);
      NfcAioReleaseSessionAsyncLockInt(session);
      // Counted from the start of the lock request: asked at 1000, granted at 1200 and released at
      // 5000 gives 200 for lockAcquire and 4000 here.
      times.ioBlocked = NowMs() - times.lockStart;
   }
   int64_t total = NowMs() - times.start;
   /* NfcAioJoinLoops may go on once the mark is clear: nothing below touches the session. */
   NfcAioLock(session);
   ctx->switchHostRunning = 0;
   NfcAioBroadcast(session);
   NfcAioUnlock(session);
   NfcLogInfo("%s: End AIO Switch Host workflow.\n", kTag);
   NfcLogInfo("%s: Time for switch: %lld ms, pre-switch callback time: %lld ms, post-switch "
              "callback time: %lld ms, time to acquire session lock: %lld ms, IO blocked time: "
              "%lld ms.\n",
              kTag, static_cast<long long>(total), static_cast<long long>(times.preCallback),
              static_cast<long long>(times.postCallback),
              static_cast<long long>(times.lockAcquire), static_cast<long long>(times.ioBlocked));
}
