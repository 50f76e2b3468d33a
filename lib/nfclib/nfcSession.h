/*
 * The NFC session record that every NFC operation takes.
 *
 * A session is heap-allocated, zero-filled and constructed in place with its two read-write locks
 * ("nfcLibLastErrorLock" guarding lastError and lastErrorText, "nfcAioContextLock" guarding the
 * asynchronous client's context). It is owned by whoever created it until it is closed.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "nfclib/nfcErr.h"
#include "nfclib/nfcMsg.h"
#include "nfclib/nfcNet.h"

struct MXUserRWLock;
struct CnxConnection;
struct NfcAioContext;
struct NfcSwitchTarget;

#define NFC_LAST_ERROR_TEXT_SIZE 256u
#define NFC_CLIENT_NAME_SIZE 32u
#define NFC_OP_ID_SIZE 512u
#define NFC_RATE_SLOTS 16u

/* Lock ranks of the session's locks. */
#define NFC_LAST_ERROR_LOCK_RANK 0xf0004509u
#define NFC_AIO_CONTEXT_LOCK_RANK 0xf0004300u

/* Session flags agreed with the server. */
#define NFC_SESSION_FLAG_ABORTABLE 1u
#define NFC_SESSION_FLAG_HOST_SWITCH 2u
#define NFC_SESSION_FLAG_STREAMING 4u

enum NfcSessionType : uint32_t {
   NFC_SESSION_SERVER = 0,
   NFC_SESSION_CLIENT = 1,
   NFC_SESSION_LOCAL = 2,
};

/* Host-switch callbacks of an asynchronous session. */
typedef NfcErrorCode (*NfcPreSwitchHostCb)(void *arg, NfcSwitchTarget **target);
typedef void (*NfcPostSwitchHostCb)(void *arg, uint32_t result, NfcSwitchTarget *target);

struct NfcHostSwitchCallbacks {
   void *preSwitchArg;
   NfcPreSwitchHostCb preSwitchCb;
   void *postSwitchArg;
   NfcPostSwitchHostCb postSwitchCb;
};

/* Send-rate limiter: a window of the last 16 sends. */
struct NfcRateSlot {
   uint32_t bytes;
   uint64_t timeUs;
};

struct NfcRateControl {
   uint8_t enabled;
   uint32_t limit;         /* Mbit/s */
   uint8_t secondLimitSet;
   uint32_t secondLimit;
   uint64_t windowBytes;
   uint8_t windowStarted;
   uint32_t nextSlot;
   NfcRateSlot slots[NFC_RATE_SLOTS];
};

struct NfcSession {
   uint8_t sendSecret[NFC_SECRET_SIZE];
   uint8_t expectSecret[NFC_SECRET_SIZE];
   uint8_t connected;
   NfcNetHandle *net;
   const NfcNetOps *ops;
   uint8_t encrypted;
   char lastErrorText[NFC_LAST_ERROR_TEXT_SIZE];
   uint32_t lastError; /* NfcErrorCode */
   MXUserRWLock *lastErrorLock;
   NfcRateControl rateControl;
   uint32_t openFileType;
   uint32_t type; /* NfcSessionType */
   uint32_t nfcState; /* NfcSessionState: NFC_IDLE when allocated, NFC_AIO_SESSION while a
                       * server AIO session runs */
   uint32_t serverVersion;
   MXUserRWLock *aioContextLock;
   NfcAioContext *aioContext;
   uint32_t aioFatalError;
   uint8_t useSsl;
   char clientName[NFC_CLIENT_NAME_SIZE + 1];
   char opId[NFC_OP_ID_SIZE + 1];
   uint32_t sessionFlags;
   CnxConnection **cnxSlot;
   CnxConnection *switchCnx;
   NfcNetHandle *switchNet;
   NfcHostSwitchCallbacks hostSwitchCallbacks;
   /* Quota counts: an asynchronous session's two loops reserve against them at once. */
   std::atomic<uint64_t> reservedBytes;
   std::atomic<uint64_t> reservedStreamBytes;
   std::atomic<uint64_t> peakBytes;
   std::atomic<uint64_t> peakStreamBytes;
};

extern "C" {
/* A zeroed session with its two locks; exhaustion stops the process. Always NFC_SUCCESS. */
NfcErrorCode NfcAllocSession(NfcSession **session);
}
