/*
 * Answers what a datastore reference and a file name alone can tell about a disk. The constructor
 * just stores its arguments; the datastore stub, the NFC ticket and the datacenter are worked out
 * again on each request, over the connection reached through GetConnection. Of the members
 * declared here, the kept ticket is the one that changes after construction.
 */
#include "controllers/datastoreDiskSpec.h"

#include "controllers/hotAddDiskSpec.h"
#include "controllers/nfcTicketRequest.h"
#include "controllers/notSupported.h"
#include "ferun/stub.h"
#include "kltSdkClient/stubs.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;

DatastoreDiskSpec::DatastoreDiskSpec(KltSdkClient::RpcConnection *connection, bool readOnly,
                                     Ref<Ferun::MoRef> datastore, std::string fileName)
   : DiskSpecImpl(connection),
     mReadOnly(readOnly),
     mDatastoreRef(std::move(datastore)),
     mFileName(std::move(fileName))
{
}

DatastoreDiskSpec::~DatastoreDiskSpec()
{
   mKeptTicket.reset();
}

std::string DatastoreDiskSpec::GetFileName()
{
   return mFileName;
}

bool DatastoreDiskSpec::IsEncrypted()
{
   // DiskNfcTicket asks this before it pushes a crypto key, so a ticket built with this spec
   // pushes none and has none to remove.
   return false;
}

bool DatastoreDiskSpec::IsReadOnly()
{
   return mReadOnly;
}

void DatastoreDiskSpec::CreateHotAddDiskSpec(std::unique_ptr<HotAddDiskSpec> &,
                                             const Ref<Zyl::Vm::Device::VirtualDevice> &,
                                             int32_t, int32_t, int32_t)
{
   ThrowNotSupportedOperation();
}

std::string DatastoreDiskSpec::GetDatastorePath(DatastorePathBuilder &)
{
   // No return follows, here and in the other refused slots with a result: they rely on
   // ThrowNotSupportedOperation never coming back.
   ThrowNotSupportedOperation();
}

const DiskDB &DatastoreDiskSpec::GetDiskDB(bool)
{
   ThrowNotSupportedOperation();
}

void DatastoreDiskSpec::UpdateDiskDB(const DiskDB &, bool)
{
   ThrowNotSupportedOperation();
}

void DatastoreDiskSpec::SetDiskSpecRecord(std::unique_ptr<DiskNfcTicket> ticket)
{
   KeepTicket(std::move(ticket), mKeptTicket);
}

bool DatastoreDiskSpec::SupportSanTransport(std::string &)
{
   // The reason text is left as the caller passed it, so false comes without an explanation.
   return false;
}

bool DatastoreDiskSpec::SupportHotAddTransport(const Ref<Zyl::VirtualMachine> &, std::string &)
{
   return false;
}

bool DatastoreDiskSpec::IsSeSparse()
{
   ThrowNotSupportedOperation();
}

void DatastoreDiskSpec::QueryDiskInfo(DiskInfo &, DiskInfoProvider &, uint32_t *)
{
   ThrowNotSupportedOperation();
}

void DatastoreDiskSpec::QueryChangedDiskAreas(Ref<Zyl::VirtualMachine::DiskChangeInfo> &,
                                              int64_t, const std::string &)
{
   ThrowNotSupportedOperation();
}

std::string DatastoreDiskSpec::GetChangeId()
{
   ThrowNotSupportedOperation();
}

Ref<Zyl::Datastore> DatastoreDiskSpec::GetDatastore()
{
   return KltSdkClient::Util::MakeStub<Zyl::Datastore>(GetConnection(), mDatastoreRef);
}

Ref<Zyl::NfcService::Ticket> DatastoreDiskSpec::GetNfcTicketForDisk()
{
   Ref<Zyl::NfcService::Ticket> ticket;
   // Each call requests a new ticket and gives it to the caller; it does not go into mKeptTicket,
   // which SetDiskSpecRecord fills.
   RequestNfcTicket(GetConnection(), mDatastoreRef, ticket);
   return ticket;
}

void DatastoreDiskSpec::GetVmParent(Ref<Zyl::Datacenter> &out)
{
   // No virtual machine is involved, whatever the name says: the search starts at the datastore's
   // own parent.
   FindDatacenterFrom(GetDatastore()->GetParent(), out);
}

} // namespace YoxRuveDodCommon::Controller
