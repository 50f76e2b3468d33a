/*
 * The session object behind a caller's session handle: a connection to the management server
 * or host, logged in with the caller's credentials or attached to an existing server session
 * through its cookie, the session's own copy of the disk specification, and the snapshot the
 * session works at.
 *
 *    GrixZylAccess::SessionHandle session(&params, "snapshot-12");
 *
 * Construction makes the server calls of KltSdkClient::Connect, then one Login for
 * credential kinds 1 and 4 (a few for the integrated login); kind 2 sends no login and the
 * session's end sends no logout. Destruction releases the connection, which logs out a session
 * it logged in.
 *
 * The spec controller that answers the disk questions is made by the first query that needs
 * it (GetSpecController) and kept until the session ends.
 *
 * The session takes no lock of its own: every exported call that reaches it runs under the
 * application lock, so one thread at a time uses it.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "GrixZylAccess.h"
#include "controllers/diskSpec.h"
#include "controllers/specController.h"
#include "ferun/moRef.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"

namespace GrixZylAccess {

/* The session's heap copies of the caller's disk specification texts, released with it. */
class SpecCopy {
public:
   SpecCopy() = default;
   SpecCopy(const SpecCopy &) = delete;
   SpecCopy &operator=(const SpecCopy &) = delete;
   ~SpecCopy();

   /* Copies the texts the spec type uses; false for an unknown spec type (nothing copied). */
   bool CopyFrom(const YoxRuveDodSpec &spec, const char *vmSpec);
   /* The spec type and the three texts; those the spec type does not use are null. */
   const YoxRuveDodSpec &Get() const { return mSpec; }

private:
   YoxRuveDodSpec mSpec{};
};

class SessionHandle {
public:
   /*
    * params may be null (refused); snapshotRef is a snapshot's managed-object id or empty.
    * Raises ZylAccessException with code 3 for null parameters, a missing or too long server
    * name, a thumbprint text that is no thumbprint, an unknown credential kind, a cookie value
    * that a cookie cannot carry and an unknown spec type; a failure to connect or log in
    * passes unchanged.
    */
   SessionHandle(const ConnectParams *params, const std::string &snapshotRef);
   ~SessionHandle() = default;
   SessionHandle(const SessionHandle &) = delete;
   SessionHandle &operator=(const SessionHandle &) = delete;

   const Pendrix::Ref<KltSdkClient::RpcConnection> &GetConnection() const { return mConnection; }
   const YoxRuveDodSpec &GetSpec() const { return mSpec.Get(); }
   /* Null when the session works without a snapshot. */
   const Pendrix::Ref<Ferun::MoRef> &GetSnapshotRef() const { return mSnapshotRef; }
   uint32_t GetPort() const { return mPort; }

   /*
    * The session's spec controller, made by the registry on the first call and kept. While
    * creation fails every call tries again: a controller's constructor raises its own
    * exception unchanged, a spec type without a controller ZylAccessException 1 "Fail to
    * create spec controller.".
    */
   YoxRuveDodCommon::Controller::SpecController &GetSpecController();

   /*
    * Disk queries (diskQueries.cpp). Each makes the disk spec of diskPath for the call alone
    * and destroys it before returning; no disk spec gives ZylAccessException 1 "Cannot create
    * disk spec for disk.". snapshotRef (GetChangeId, QueryChangedDiskAreas) is the call's own
    * snapshot id: null or empty leaves the snapshot to the controller. The other queries pass
    * none; only GetNfcTicket opens the disk writable (readOnly false).
    */
   std::string GetChangeId(const char *snapshotRef, const std::string &diskPath);
   /* Null when the disk spec gives no information. */
   Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo>
   QueryChangedDiskAreas(const char *snapshotRef, const std::string &diskPath,
                         const std::string &changeId, uint64_t startOffset);
   /* A new heap text (Mem_Free); 1 "Cannot get file name." for an empty name. */
   char *GetFileName(const std::string &diskPath);
   /*
    * A new record in the caller's form, built whole. A controller's YoxErrorException becomes
    * ZylAccessException with its code and text; 2000 "Could not get ticket.", 3 "Invalid
    * Service Type." / "Invalid Session Id." for a ticket that lacks them; a host text whose
    * port is not a number, or not one from 0 to 65535, raises the standard exception.
    */
   NfcTicket *GetNfcTicket(const std::string &diskPath, bool readOnly);
   bool IsDiskEncrypted(const std::string &diskPath);
   /*
    * Action 0 pushes the disk's key to the host, 1 removes it (an empty host name: the host
    * that was given it); nothing for a disk that is not encrypted, whatever the action; any
    * other action on an encrypted disk gives 3 "Unknown crypto key action.".
    */
   void HandleDiskCryptoKey(int32_t action, const std::string &diskPath,
                            const std::string &hostName, const std::string &hostThumbprint,
                            const std::string &clientTag);
   /* 20 "Not a Morhallen" on a single host, before the controller is asked. */
   void AllowZindle(const std::string &requester, bool allow);

   /* Server queries (serverQueries.h): records in the caller's form. */
   AboutInfo *GetKLTAboutInfo();
   bool IsCeipEnabled();
   PushEndpoint *GetOzuPushEndpointUrl();

private:
   /* The disk spec of one call; raises when the controller makes none. */
   std::unique_ptr<YoxRuveDodCommon::Controller::DiskSpec>
   MakeDiskSpec(const char *method, const std::string &diskPath, bool readOnly,
                const Pendrix::Ref<Ferun::MoRef> &snapshot);

   /*
    * Members are destroyed in reverse order: the disk specification texts first, then the
    * session's connection reference, then the spec controller (which holds the last
    * connection reference when there is one, so its release logs out a session that was
    * logged in), then the snapshot reference. A constructor that fails half-way releases
    * what it made in the same order.
    */
   Pendrix::Ref<Ferun::MoRef> mSnapshotRef;
   std::unique_ptr<YoxRuveDodCommon::Controller::SpecController> mSpecController;
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   SpecCopy mSpec;
   uint32_t mPort = 0;
};

/* The caller's opaque handle and the session behind it. */
inline SessionHandle *FromHandle(GrixZylAccess_Session *session)
{
   return reinterpret_cast<SessionHandle *>(session);
}

inline GrixZylAccess_Session *ToHandle(SessionHandle *session)
{
   return reinterpret_cast<GrixZylAccess_Session *>(session);
}

} // namespace GrixZylAccess
