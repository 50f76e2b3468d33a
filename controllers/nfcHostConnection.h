/*
 * NFC sessions to the host that serves a disk, opened with the disk's NFC ticket.
 *
 * Every session is TLS, verified against the ticket's host name and SSL thumbprint, and
 * authenticated with the ticket's session id; it announces the client name "grix" and the
 * operation id "hotadd" and that it supports abort (session parameters 1). A failed TLS
 * connection is never retried in plain text: the ticket's session id and the disk's data would
 * go over an unverified channel.
 *
 *    YoxRuveDodCommon::DiskNfcSession session(connection, diskSpec);  // ticket + connect
 *    NfcFssrvr_OpenDisk(session.GetSession(), ...);
 *    // the destructor closes the session once and releases the ticket (a pushed key goes)
 */
#pragma once

#include <memory>

#include "controllers/diskNfcTicket.h"
#include "kltSdkClient/rpcConnection.h"

struct NfcSession;
struct CnxConnection;

namespace YoxRuveDodCommon {

namespace Controller {
class DiskSpec;
}

/*
 * An authenticated NFC session on the ticket's host: to the backup-NFC address, or to the
 * host name when there is none. Logs on the application's default logger. Failure:
 * KltSdkClient::KltSdkException "Could not connect to Hyx host <address>: <NFC error text>";
 * the out values stay null. sslOnly is kept for the callers' sake: the connection is TLS
 * whatever it says.
 */
void NfcConnectToHost(const DiskNfcTicket &ticket, bool sslOnly, NfcSession *&session,
                      CnxConnection *&authdConnection);

/* Completes and closes the session, then releases its daemon connection. */
void NfcCloseConnection(NfcSession *session, CnxConnection *authdConnection);

/*
 * A disk's NFC session for the life of the object: the disk spec's ticket (TLS, key pushed
 * where the disk needs one), then the connection. A failed connection releases the ticket
 * again (removing a pushed key) and passes its exception on. The connection is not counted:
 * the caller keeps it alive.
 */
class DiskNfcSession {
public:
   DiskNfcSession(KltSdkClient::RpcConnection &connection, Controller::DiskSpec &diskSpec);
   ~DiskNfcSession();
   DiskNfcSession(const DiskNfcSession &) = delete;
   DiskNfcSession &operator=(const DiskNfcSession &) = delete;

   NfcSession *GetSession() const { return mSession; }
   const DiskNfcTicket &GetTicket() const { return *mTicket; }

private:
   KltSdkClient::RpcConnection &mConnection;
   std::unique_ptr<DiskNfcTicket> mTicket;
   CnxConnection *mAuthdConnection = nullptr;
   NfcSession *mSession = nullptr;
};

} // namespace YoxRuveDodCommon
