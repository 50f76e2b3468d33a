/*
 * The AIO side of the test NFC server, in C++ over the library's own server-session code: each
 * connection becomes a server session (TLS with the server certificate of the machine-wide data
 * folder, or plain), runs the classic first exchange and, after NFC_AIO_SESSION_OPEN, serves
 * AIO frames. The session is set up by NfcAioInitSession with the client's parameters; each
 * request takes one buffer of the session's IO buffer set before it is read whole, so at most
 * that many requests are in flight; a few worker threads run them and send each reply frame
 * whole under one send lock of the session. Files live under a root and are served through the
 * file back-ends: NFC_RAW by the raw one, NFC_TEXT by the text one, NFC_DISK and NFC_RDM_DISK
 * by the disk one (a disk opened as its whole chain), NFC_DELTA_DISK by the delta-disk one,
 * NFC_OBJDESC and NFC_OBJECT by the object one; the digest types are answered
 * NFC_NOT_SUPPORTED. The server holds the disk library initialised while it runs.
 *
 * Tests and benchmarks run it in-process (AioServer); the program nfc_aio_server runs it behind
 * the start-up contract of the test peers.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfclib/nfcErr.h"

struct NfcFileOps;
struct NfcSession;
struct NfcAioFile;
struct NfcMsg;

namespace HostSim {

struct AioServerOptions {
   std::string root;  /* the directory whose files the clients name */
   bool tls = true;   /* else plain TCP */
   int workers = 4;   /* threads running the requests of one session */
   /* The table of NFC_RAW files; NULL: the raw back-end. */
   const NfcFileOps *rawOps = nullptr;
   /* The table of NFC_DISK and NFC_RDM_DISK files; NULL: the disk back-end. */
   const NfcFileOps *diskOps = nullptr;
};

/* What one served connection left behind, for the tests' checks. */
struct AioSessionReport {
   bool aioOpened = false;            /* NfcAioInitSession accepted the client's parameters */
   NfcErrorCode initResult = NFC_SUCCESS;
   NfcErrorCode cleanupResult = NFC_SUCCESS;
   uint32_t stateAfterCleanup = 0;    /* the session's NFC state after the clean-up */
   uint64_t reservedAtOpen = 0;       /* the session's quota bytes before the AIO set-up */
   uint64_t reservedAfterCleanup = 0;
   uint64_t peakBytes = 0;            /* the session's quota peak */
   uint32_t peakInFlight = 0;         /* most requests in flight at once */
   uint32_t bufferCount = 0;          /* of the IO buffer set */
   uint32_t bufferSize = 0;
   uint64_t requests = 0;             /* requests received */
   bool opIdsAscending = true;        /* every request's op id above the one before it */
   bool closedByClient = false;       /* the session ended with CLOSE_SESSION */
};

/*
 * Serves one accepted connection (owning fd) to its end; beforeClose (optional) runs just
 * before the socket is closed.
 */
AioSessionReport ServeAioConnection(int fd, const AioServerOptions &options,
                                    const std::function<void()> &beforeClose = {});

/* A listener on a free port of 127.0.0.1 serving each connection on a thread of its own. */
class AioServer {
public:
   explicit AioServer(AioServerOptions options);
   /* Stops listening, shuts every connection still served and waits for them. */
   ~AioServer();
   AioServer(const AioServer &) = delete;
   AioServer &operator=(const AioServer &) = delete;

   int Port() const { return mPort; }
   /* Waits at most timeout until count connections have ended; their reports, in that order. */
   std::vector<AioSessionReport> WaitForSessions(size_t count,
                                                 std::chrono::milliseconds timeout);

private:
   void AcceptLoop();

   AioServerOptions mOptions;
   int mListener = -1;
   int mPort = 0;
   std::thread mAcceptThread;
   std::mutex mLock;
   std::condition_variable mCond;
   std::vector<std::thread> mConnections;
   std::vector<int> mOpenFds;
   std::vector<AioSessionReport> mReports;
   bool mStopping = false;
};

} // namespace HostSim

namespace HostSim {

/*
 * A client session of the server at port on 127.0.0.1 after the classic first exchange, over
 * TLS with the server pinned by its SHA-1 thumbprint ("AB:CD:..."), or plain; NULL when the
 * connection or the exchange fails. Close it with Nfc_CloseSession.
 */
NfcSession *ConnectAioClient(int port, bool tls, const std::string &sha1Thumbprint);

/* The client's classic first exchange (handshake, version, connection data) on a session made
 * from a connected socket; false when a step fails. */
bool ClientFirstExchange(NfcSession *session, const char *clientName, const char *opId);

/*
 * A test server's answer to a classic set-up message: true with *reply built for
 * NFC_HANDSHAKE, NFC_FILE_COPY and NFC_VERSION, false for any other type.
 */
bool BuildSetupReply(const NfcMsg *msg, NfcMsg *reply);
/* The bytes of the payloads that an NFC_CONNECTION_DATA message announces after it. */
uint64_t ConnectionDataBytes(const NfcMsg *msg);

/*
 * Opens name under the server's root as a file of fileType with the open flags (+20) and the
 * type's word at +24 of a first open; result is the client's record for that type.
 */
NfcErrorCode OpenTypedFile(NfcSession *session, const std::string &name, uint32_t fileType,
                           uint32_t flags, uint32_t specific, void *result);
/* Opens name under the server's root as an NFC_RAW file for reading and writing, with a FileIO
 * open action; NULL on failure. */
NfcAioFile *OpenRawFile(NfcSession *session, const std::string &name, uint32_t action);

} // namespace HostSim
