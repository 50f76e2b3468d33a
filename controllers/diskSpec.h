/*
 * The disk spec: one named disk of a session's disk specifier, made by the spec
 * controller for one request and destroyed after it. Its operations answer the disk's
 * questions (file name, encryption, NFC ticket, transports, metadata, changed areas).
 *
 * The base carries one record, the key host: the host that has been given the disk's crypto
 * key and that host's SSL thumbprint, both empty until SetDiskSpecRecord keeps a ticket that
 * carries a thumbprint. Only first-class disks push keys; the others keep the record for the
 * ticket's sake.
 *
 * Ownership: CreateHotAddDiskSpec and GetNfcTicket hand sole ownership to the caller;
 * SetDiskSpecRecord takes it.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "controllers/datastorePathBuilder.h"
#include "controllers/diskInfoProvider.h"
#include "ferun/moRef.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon {
class DiskNfcTicket;
}

namespace YoxRuveDodCommon::Controller {

class HotAddDiskSpec;

/* A disk's metadata: DDB key (without "ddb.") to value text. */
using DiskDB = std::map<std::string, std::string>;

/* The host that holds the disk's key, and its SSL thumbprint. */
struct KeyHostRecord {
   std::string hostName;
   std::string sslThumbprint;
};

/* The operations stand in the order of the interface's virtual table. */
class DiskSpec {
public:
   DiskSpec() = default;
   DiskSpec(const DiskSpec &) = delete;
   DiskSpec &operator=(const DiskSpec &) = delete;
   virtual ~DiskSpec() = default;

   /* The disk's file name as the caller named it. */
   virtual std::string GetFileName() = 0;
   virtual bool IsEncrypted() = 0;
   virtual bool IsReadOnly() = 0;
   /* Removes the disk's key from that host (the key host when hostName is empty). */
   virtual void RemoveCryptoKeyFromHost(const std::string &hostName,
                                        const std::string &sslThumbprint,
                                        const std::string &clientTag) = 0;
   virtual void PushCryptoKeyToHost(const std::string &hostName,
                                    const std::string &sslThumbprint,
                                    const std::string &clientTag) = 0;
   /* templateDevice may be null; operation 0 adds the disk. */
   virtual void CreateHotAddDiskSpec(
      std::unique_ptr<HotAddDiskSpec> &out,
      const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice> &templateDevice, int32_t controllerKey,
      int32_t unitNumber, int32_t operation) = 0;
   virtual std::string GetDatastorePath(DatastorePathBuilder &builder) = 0;
   /* The disk's metadata, read once and kept. */
   virtual const DiskDB &GetDiskDB(bool useNfc) = 0;
   virtual void UpdateDiskDB(const DiskDB &changes, bool useNfc) = 0;
   /* The ticket with which the disk is opened over NFC. */
   virtual void GetNfcTicket(std::unique_ptr<DiskNfcTicket> &out, bool useSsl,
                             bool pushKey) = 0;
   /* Keeps the ticket; a ticket with an SSL thumbprint names the key host. */
   virtual void SetDiskSpecRecord(std::unique_ptr<DiskNfcTicket> ticket) = 0;
   /* The disk may be reached over a SAN; reason says why not. */
   virtual bool SupportSanTransport(std::string &reason) = 0;
   /* The disk may be attached to that virtual machine; reason says why not. */
   virtual bool SupportHotAddTransport(const Pendrix::Ref<Zyl::VirtualMachine> &vm,
                                       std::string &reason) = 0;
   virtual bool IsSeSparse() = 0;
   /* value may be null; when given it becomes the result's count * 1000 - 1000. */
   virtual void QueryDiskInfo(DiskInfo &out, DiskInfoProvider &provider, uint32_t *value) = 0;
   /* The disk's datacenter, looked up once. */
   virtual Pendrix::Ref<Zyl::Datacenter> GetDatacenter() = 0;
   virtual void QueryChangedDiskAreas(Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo> &out,
                                      int64_t startOffset, const std::string &changeId) = 0;
   /* The disk's current change id; empty when it has none. */
   virtual std::string GetChangeId() = 0;
   virtual Pendrix::Ref<Zyl::Datastore> GetDatastore() = 0;

   /* A copy of the key host record. */
   KeyHostRecord GetKeyHost() const { return mKeyHost; }

protected:
   void SetKeyHost(std::string hostName, std::string sslThumbprint)
   {
      mKeyHost.hostName = std::move(hostName);
      mKeyHost.sslThumbprint = std::move(sslThumbprint);
   }

private:
   KeyHostRecord mKeyHost;
};

} // namespace YoxRuveDodCommon::Controller
