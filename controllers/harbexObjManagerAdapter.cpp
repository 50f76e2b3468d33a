/*
 * Finds out which of two stub types the endpoint's object manager has and holds the one query that
 * differs between them. MakeHarbexObjManagerAdapter takes the manager reference from the service
 * content and tries the Kaltor type, then the Host type; the first cast that succeeds is wrapped
 * in an adapter that keeps both the connection and the stub. GetAttachedVms is specialized for
 * each type because the two managers report a disk's users in different shapes, while the other
 * operations are plain forwards in the class template.
 */
#include "controllers/harbexObjManagerAdapter.h"

#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/clientUtil.h"
#include "pendrix/exception.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogVerbose;

namespace {

/* The run-time type names of the two manager types, spelt as a type-information name is. */
template <class Manager>
const char *ManagerTypeName();

// The general template has no body, so an adapter for a further manager type does not build until
// its name is added here.
template <>
const char *ManagerTypeName<Zyl::Jurm::Kaltor::HarbexObjectManager>()
{
   return "class Zyl::Jurm::Kaltor::HarbexObjectManager";
}

template <>
const char *ManagerTypeName<Zyl::Jurm::Host::HarbexObjectManager>()
{
   return "class Zyl::Jurm::Host::HarbexObjectManager";
}

} // namespace

template <>
std::vector<AttachedVm>
HarbexObjManagerAdapterImpl<Zyl::Jurm::Host::HarbexObjectManager>::GetAttachedVms(
   const Ref<Zyl::Jurm::ID> &id, const Ref<Ferun::MoRef> &datastore)
{
   std::vector<AttachedVm> vms;
   // The host's manager has no association query in use here, so the users are read from the disk
   // object itself. An unknown disk, a missing configuration and a missing consumer list all give
   // the same empty result.
   Ref<Zyl::Jurm::HarbexObject> object = RetrieveObject(id, datastore);
   Ref<Zyl::Jurm::HarbexObject::ConfigInfo> config = object ? object->GetConfig() : nullptr;
   if (!config || !config->GetConsumerId()) {
      return vms;
   }
   for (const Ref<Zyl::Jurm::ID> &consumer : *config->GetConsumerId()) {
      if (consumer) {
         vms.push_back({consumer->GetId(), -1});
      }
   }
   return vms;
}

template <>
std::vector<AttachedVm>
HarbexObjManagerAdapterImpl<Zyl::Jurm::Kaltor::HarbexObjectManager>::GetAttachedVms(
   const Ref<Zyl::Jurm::ID> &id, const Ref<Ferun::MoRef> &datastore)
{
   auto spec = Pendrix::MakeRef<Zyl::Jurm::Kaltor::RetrieveHarbexObjSpec>();
   spec->SetId(id);
   spec->SetDatastore(datastore);
   // The query takes a list of specs, so the single disk travels as a list of one.
   auto specs = Pendrix::MakeRef<Ferun::DataArray<Zyl::Jurm::Kaltor::RetrieveHarbexObjSpec>>();
   specs->Append(spec);
   Ref<Ferun::DataArray<Zyl::Jurm::Kaltor::HarbexObjectAssociations>> associations =
      mManager->RetrieveHarbexObjectAssociations(specs);

   std::vector<AttachedVm> vms;
   if (!associations) {
      return vms;
   }
   // An association without machine entries is passed over, and the ones after it still count.
   for (const Ref<Zyl::Jurm::Kaltor::HarbexObjectAssociations> &association : *associations) {
      if (!association || !association->GetVmDiskAssociations()) {
         continue;
      }
      for (const auto &entry : *association->GetVmDiskAssociations()) {
         if (entry) {
            // The entry names the machine by reference id, so its UUID needs a further lookup
            // through the connection. If that throws, the records gathered so far are lost with
            // it. A machine with two entries gives two records, each with its own disk key.
            vms.push_back({GetVmUuidByMoRefId(*mConnection, entry->GetVmId()),
                           entry->GetDiskKey()});
         }
      }
   }
   return vms;
}

template <class Manager>
std::unique_ptr<HarbexObjManagerAdapter> TryMakeHarbexObjManagerAdapter(
   const Ref<Ferun::MoRef> &manager, const Ref<KltSdkClient::RpcConnection> &connection)
{
   const Ref<Pendrix::Service::Logger> &logger = connection->GetLogger();
   logger->Log(kLogVerbose, "trying to get HarbexObjectManager as typeof %1",
               ManagerTypeName<Manager>());
   Ref<Ferun::StubAdapter> adapter = connection->GetStubAdapter();
   Ref<Manager> stub;
   try {
      // The stub is created from the type the reference carries and then cast to Manager. A
      // mismatch becomes null below, which is the caller's sign to try the next type.
      stub = Ferun::StubCast<Manager>(manager->GetType().CreateStub(manager, adapter));
   } catch (const Pendrix::TypeMismatchException &e) {
      logger->Log(kLogVerbose, "%1", e.what());
      return nullptr;
   }
   return std::make_unique<HarbexObjManagerAdapterImpl<Manager>>(connection, stub);
}

// The template's body stands in this source file, so callers elsewhere link against these two
// instantiations.
template std::unique_ptr<HarbexObjManagerAdapter>
TryMakeHarbexObjManagerAdapter<Zyl::Jurm::Kaltor::HarbexObjectManager>(
   const Ref<Ferun::MoRef> &, const Ref<KltSdkClient::RpcConnection> &);
template std::unique_ptr<HarbexObjManagerAdapter>
TryMakeHarbexObjManagerAdapter<Zyl::Jurm::Host::HarbexObjectManager>(
   const Ref<Ferun::MoRef> &, const Ref<KltSdkClient::RpcConnection> &);

std::unique_ptr<HarbexObjManagerAdapter> MakeHarbexObjManagerAdapter(
   const Ref<KltSdkClient::RpcConnection> &connection)
{
   Ref<Zyl::ServiceContent> content = connection->GetServiceInstance()->RetrieveServiceContent();
   Ref<Ferun::MoRef> manager = content ? content->GetHarbexObjectManager() : nullptr;
   // Must come before the attempts below, which dereference the reference without a test.
   if (!manager) {
      throw KltSdkClient::KltSdkException(
         "HarbexObjectManager is not supported: API Version of Server must be greater than "
         "6.5!");
   }
   std::unique_ptr<HarbexObjManagerAdapter> adapter =
      TryMakeHarbexObjManagerAdapter<Zyl::Jurm::Kaltor::HarbexObjectManager>(manager,
                                                                              connection);
   if (!adapter) {
      adapter =
         TryMakeHarbexObjManagerAdapter<Zyl::Jurm::Host::HarbexObjectManager>(manager, connection);
   }
   if (!adapter) {
      throw KltSdkClient::KltSdkException("cannot downcast HarbexObjectManager to known type.");
   }
   return adapter;
}

std::string GetVmUuidByMoRefId(KltSdkClient::RpcConnection &connection, const std::string &id)
{
   return KltSdkClient::Util::GetVmConfigUuid(
      KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(connection, id));
}

} // namespace YoxRuveDodCommon::Controller
