/*
 * Identity, fault-tolerance and encryption facts of virtual machines and disks.
 */
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/clientUtil.h"

namespace KltSdkClient::Util {

using Pendrix::Ref;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

// The key id sits in the concrete backing class, not in a common base, so the backing is cast to
// each class in turn that offers one.
Ref<Zyl::Encryption::CryptoKeyId> GetDiskCryptoKeyId(const Ref<VirtualDisk> &disk)
{
   if (!disk) {
      return nullptr;
   }
   Ref<VirtualDevice::BackingInfo> backing = disk->GetBacking();
   // Backings that are not files leave here, before the three casts.
   if (!Ferun::DynamicCast<VirtualDevice::FileBackingInfo>(backing)) {
      return nullptr;
   }
   if (auto sparse = Ferun::DynamicCast<VirtualDisk::SparseVer2BackingInfo>(backing)) {
      return sparse->GetKeyId();
   }
   if (auto flat = Ferun::DynamicCast<VirtualDisk::FlatVer2BackingInfo>(backing)) {
      return flat->GetKeyId();
   }
   if (auto seSparse = Ferun::DynamicCast<VirtualDisk::SeSparseBackingInfo>(backing)) {
      return seSparse->GetKeyId();
   }
   // A file backing of some other class also counts as having no key.
   return nullptr;
}

void GetDatastoresOfVmHost(const Ref<Zyl::VirtualMachine> &vm, const Ref<RpcConnection> &conn,
                           std::vector<Ref<Ferun::MoRef>> &datastores)
{
   Ref<Zyl::Vm::RuntimeInfo> runtime = vm->GetRuntime();
   if (!runtime) {
      throw KltSdkException("Cannot obtain information for Virtual Machine " + vm->GetName() +
                            ".");
   }
   // An unset host reference leaves the stub null, so the check below reports a machine without a
   // host.
   Ref<Zyl::HostSystem> host;
   if (runtime->GetHost()) {
      host = MakeStub<Zyl::HostSystem>(*conn, runtime->GetHost());
   }
   if (!host) {
      throw KltSdkException("Cannot obtain host for Virtual Machine " + vm->GetName() + ".");
   }
   // Cleared only after both checks, so those two exceptions leave the caller's vector as it was.
   // A host without a datastore list gives an empty vector.
   datastores.clear();
   Ref<Ferun::DataArray<Ferun::MoRef>> list = host->GetDatastore();
   if (list) {
      for (const Ref<Ferun::MoRef> &ds : *list) {
         datastores.push_back(ds);
      }
   }
}

std::string GetVmConfigUuid(const Ref<Zyl::VirtualMachine> &vm)
{
   Ref<Zyl::Vm::ConfigInfo> config = vm->GetConfig();
   if (!config) {
      return {};
   }
   // The argument of value_or is evaluated in either case, so the BIOS UUID is read even when the
   // instance UUID wins. An instance UUID that is set but empty is returned as empty.
   return config->GetInstanceUuid().value_or(config->GetUuid());
}

// Compares the machine's own instance UUID with the first of the pair: for the list A, B the
// machine with A gives false and the one with B gives true.
bool IsFtSecondary(const Ref<Zyl::VirtualMachine> &vm)
{
   Ref<Zyl::Vm::Summary> summary = vm->GetSummary();
   Ref<Zyl::Vm::ConfigSummary> config = summary ? summary->GetConfig() : nullptr;
   if (!config) {
      throw KltSdkException("Encountered virtual machine without configuration info:" +
                            vm->GetMoRef()->GetId());
   }
   Ref<Zyl::Vm::FaultToleranceConfigInfo> ft = config->GetFtInfo();
   // Without fault-tolerance information the machine belongs to no pair.
   if (!ft) {
      return false;
   }
   const Ref<Ferun::DataArray<std::string>> &uuids = ft->GetInstanceUuids();
   /* The first instance UUID of the pair is the primary's. */
   std::string primary = uuids && !uuids->empty() ? uuids->Get(0) : std::string();
   // An unset UUID compares as "", as does the primary of a missing or empty list; if both are
   // absent, the answer is false.
   return config->GetInstanceUuid().value_or("") != primary;
}

} // namespace KltSdkClient::Util
