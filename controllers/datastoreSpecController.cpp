/*
 * Turns the datastore identifier in a caller's spec into a managed-object reference and a stub,
 * and makes disk specs from that reference. The constructor does all the setup and throws if the
 * connection or the identifier is missing, so the methods use the members without checking them.
 * CreateDiskSpec does not consult ContainsDisk; a caller who needs to know that a path names this
 * datastore must ask first.
 */
#include "controllers/datastoreSpecController.h"

#include "controllers/datastoreDiskSpec.h"
#include "controllers/notSupported.h"
#include "controllers/randomUuid.h"
#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"

namespace YoxRuveDodCommon::Controller {

DatastoreSpecController::DatastoreSpecController(const YoxRuveDodSpec &spec,
                                                 KltSdkClient::RpcConnection *connection,
                                                 Ferun::MoRef *)
   : mConnection(connection)
{
   if (!mConnection) {
      throw KltSdkClient::KltSdkException("Invalid spec");
   }
   // The datastore part is read without a look at the spec's type, so this controller must be
   // chosen for datastore specs only.
   if (spec.u.datastore.datastoreId == nullptr) {
      throw KltSdkClient::KltSdkException("Invalid spec");
   }
   // The text is copied, so the caller's string need not outlive the constructor.
   mSpecText = spec.u.datastore.datastoreId;
   // An empty text skips the making of a reference and leaves it null, which leads to the error
   // below.
   if (!mSpecText.empty()) {
      mDatastoreRef = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), mSpecText,
                                       mConnection->GetStubAdapter()->GetVersionText());
   }
   if (!mDatastoreRef) {
      std::string message = "cannot get datastore MoRef. \"";
      message += mSpecText;
      message += "\" is invalid.";
      throw KltSdkClient::KltSdkException(message);
   }
   mDatastore = Ferun::CreateStub<Zyl::Datastore>(mDatastoreRef, mConnection->GetStubAdapter());
   mSpec.specType = YOXRUVEDOD_SPEC_DATASTORE;
   // This points into mSpecText, which must therefore not change from here on. What GetSpec
   // returns is valid only while this controller lives.
   mSpec.u.datastore.datastoreId = mSpecText.c_str();
   mObjectId = NewRandomUuidText();
}

DatastoreSpecController::~DatastoreSpecController() = default;

std::string DatastoreSpecController::GetObjectId()
{
   return mObjectId;
}

std::string DatastoreSpecController::GetSnapshotId()
{
   return {};
}

std::string DatastoreSpecController::GetUniqueKey()
{
   // The random object id keeps the keys of two controllers on one datastore apart, while the key
   // of one controller stays the same for its lifetime.
   return mDatastoreRef->GetId() + GetObjectId();
}

bool DatastoreSpecController::CanUseAdvancedTransports()
{
   return false;
}

bool DatastoreSpecController::ContainsDisk(const std::string &diskPath)
{
   std::string bracketed = "[";
   bracketed += mDatastore->GetName();
   bracketed += ']';
   // The brackets are part of the match: for a datastore named ds1 the text sought is "[ds1]",
   // which "[ds10] a.tvdk" does not contain.
   return diskPath.find(bracketed) != std::string::npos;
}

void DatastoreSpecController::CreateDiskSpec(std::unique_ptr<DiskSpec> &out,
                                             const std::string &diskPath, bool readOnly,
                                             const Pendrix::Ref<Ferun::MoRef> &)
{
   // A disk spec that out already held is destroyed once the new one has been built.
   out = std::make_unique<DatastoreDiskSpec>(mConnection.get(), readOnly, mDatastoreRef,
                                             diskPath);
}

std::vector<std::string> DatastoreSpecController::GetVmUuids()
{
   ThrowNotSupportedOperation();
}

const YoxRuveDodSpec *DatastoreSpecController::GetSpec()
{
   return &mSpec;
}

int32_t DatastoreSpecController::GetSpecType()
{
   return YOXRUVEDOD_SPEC_DATASTORE;
}

void DatastoreSpecController::AllowZindle(const std::string &, bool)
{
   ThrowNotSupportedOperation();
}

} // namespace YoxRuveDodCommon::Controller
