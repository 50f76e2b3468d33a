/*
 * Reads and writes a disk's metadata entries over an NFC session. Both directions open the disk,
 * work through the entries one at a time and close the disk again, also when an entry fails.
 * NfcGetDiskDB and NfcSetDiskDB borrow the caller's session, whereas NfcGetDiskDBWithTicket makes
 * its own and closes it.
 */
#include "controllers/nfcDiskDB.h"

#include <cstdlib>

#include "controllers/nfcHostConnection.h"
#include "kltSdkClient/kltSdkException.h"
#include "nfclib/nfcFssrvr.h"

namespace YoxRuveDodCommon {

namespace {

constexpr uint32_t kOpenFirstClassDisk = 5;
constexpr uint32_t kOpenVmDisk = 7;
constexpr uint32_t kOpenForWrite = 3;

constexpr char kOpenFailed[] = "Could not open disk for metadata retrieval.";
constexpr char kDiskDBFailed[] = "Failed to get disk database using NFC.";

// A call can succeed as a transport and still carry a server error, so both are tested. Only the
// low byte counts: 0x105 is a failure, 0x100 is not.
bool Failed(NfcErrorCode result, uint32_t serverError)
{
   return result != NFC_SUCCESS || (serverError & 0xffu) != 0;
}

void OpenDisk(NfcSession *session, const std::string &filePath, uint32_t flags)
{
   NfcDiskGeometry geometry{};
   uint32_t serverError = 0;
   if (Failed(NfcFssrvr_OpenDisk(session, filePath.c_str(), flags, &geometry, &serverError),
              serverError)) {
      throw KltSdkClient::KltSdkException(kOpenFailed);
   }
}

void CloseFile(NfcSession *session)
{
   uint32_t serverError = 0;
   NfcFssrvr_Close(session, &serverError);
}

/* The key list is released on every way out. */
class KeyList {
public:
   KeyList() = default;
   // The list starts zeroed, so the destructor has a defined list to release even when the
   // enumeration fails before filling it.
   ~KeyList() { NfcFssrvr_FreeDDBKeys(&mList); }
   KeyList(const KeyList &) = delete;
   KeyList &operator=(const KeyList &) = delete;
   NfcDDBKeyList *Get() { return &mList; }

private:
   NfcDDBKeyList mList{};
};

[[noreturn]] void CloseAndFail(NfcSession *session)
{
   CloseFile(session);
   throw KltSdkClient::KltSdkException(kDiskDBFailed);
}

} // namespace

void NfcGetDiskDB(const std::string &filePath, NfcSession *session, bool firstClassDisk,
                  Controller::DiskDB &metadata)
{
   OpenDisk(session, filePath, firstClassDisk ? kOpenFirstClassDisk : kOpenVmDisk);
   KeyList keys;
   if (NfcFssrvr_DDBEnum(session, keys.Get()) != NFC_SUCCESS) {
      CloseAndFail(session);
   }
   for (uint32_t i = 0; i < keys.Get()->count; i++) {
      const char *key = keys.Get()->keys[i];
      char *value = nullptr;
      uint32_t serverError = 0;
      if (Failed(NfcFssrvr_DDBGet(session, key, &value, &serverError), serverError)) {
         free(value);
         CloseAndFail(session);
      }
      // A key without a value is left out rather than stored as empty. Entries already in metadata
      // stay unless the disk has the same key, and those read before a failure remain.
      if (value != nullptr) {
         metadata[key] = value;
         free(value);
      }
   }
   CloseFile(session);
}

void NfcSetDiskDB(const std::string &filePath, NfcSession *session,
                  const Controller::DiskDB &changes)
{
   OpenDisk(session, filePath, kOpenForWrite);
   // Each change is sent on its own, so when one fails, the earlier ones have already been sent
   // and the later ones are not tried.
   for (const auto &[key, value] : changes) {
      uint32_t serverError = 0;
      if (Failed(NfcFssrvr_DDBSet(session, key.c_str(), value.c_str(), &serverError),
                 serverError)) {
         CloseAndFail(session);
      }
   }
   CloseFile(session);
}

void NfcGetDiskDBWithTicket(KltSdkClient::RpcConnection &connection, const DiskNfcTicket &ticket,
                            const std::string &filePath, bool sslOnly,
                            Controller::DiskDB &metadata)
{
   NfcSession *session = nullptr;
   CnxConnection *authdConnection = nullptr;
   NfcConnectToHost(ticket, sslOnly, session, authdConnection);
   // Connecting stays outside the try block, which covers only the time when there is a session to
   // close. NfcGetDiskDB has closed the disk by the time either close of the connection runs.
   try {
      connection.GetLogger()->Log(Pendrix::Service::kLogInfo,
                                  "Established NFC session for metadata read.");
      NfcGetDiskDB(filePath, session, false, metadata);
   } catch (...) {
      NfcCloseConnection(session, authdConnection);
      throw;
   }
   NfcCloseConnection(session, authdConnection);
}

} // namespace YoxRuveDodCommon
