/*
 * Builds one device change for attaching a first-class disk to a virtual machine and holds it
 * until it is handed on. The constructor does all the building, with MakeFileBacking translating
 * the disk's stored backing into a device backing. The setters may then adjust keys and unit
 * number in place, and AppendToConfigSpec gives the change away once; adjustments must come before
 * that call, because afterwards they find no device.
 */
#include "controllers/harbexObjHotAddSpec.h"

#include "kltSdkClient/kltSdkException.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogVerbose;
using Zyl::Jurm::BaseConfigInfo;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

namespace {

constexpr char kConstructor[] =
   "YoxRuveDodCommon::Controller::HarbexObjHotAddSpec::HarbexObjHotAddSpec";
constexpr char kMakeFileBacking[] =
   "YoxRuveDodCommon::Controller::HarbexObjHotAddSpec::MakeFileBacking";
constexpr int32_t kOperationAdd = 0;
constexpr int64_t kKilobytesPerMegabyte = 1024;

// A missing configuration counts as a capacity of 0. For example 10240 MB gives 10485760 KB; a
// product beyond 64 bits throws, as signed overflow would be undefined.
int64_t CapacityInKB(const Ref<Zyl::Jurm::HarbexObject> &object)
{
   const Ref<Zyl::Jurm::HarbexObject::ConfigInfo> &config = object->GetConfig();
   int64_t megabytes = config ? config->GetCapacityInMB() : 0;
   int64_t kilobytes = 0;
   if (__builtin_mul_overflow(megabytes, kKilobytesPerMegabyte, &kilobytes)) {
      throw KltSdkClient::KltSdkException("Invalid disk capacity: " + std::to_string(megabytes) +
                                          " MB");
   }
   return kilobytes;
}

} // namespace

HarbexObjHotAddSpec::HarbexObjHotAddSpec(KltSdkClient::RpcConnection *connection,
                                         Ref<Zyl::Jurm::HarbexObject> object,
                                         Ref<BaseConfigInfo::FileBackingInfo> backing,
                                         bool readOnly, Ref<VirtualDevice> templateDevice,
                                         int32_t controllerKey, int32_t unitNumber,
                                         int32_t operation)
   : mConnection(connection),
     mObject(std::move(object)),
     mBacking(std::move(backing)),
     mOperation(operation),
     mReadOnly(readOnly)
{
   mDeviceChange = Pendrix::MakeRef<Zyl::Vm::Device::VirtualDeviceSpec>();
   mDeviceChange->SetOperation(
      static_cast<Zyl::Vm::Device::VirtualDeviceSpec::Operation>(operation));
   // For other operations the template device is the whole content: the controller key, unit
   // number, capacity and encryption key are not applied here, and a null template leaves the
   // change without a device.
   if (operation != kOperationAdd) {
      mDeviceChange->SetDevice(std::move(templateDevice));
      return;
   }

   // MakeFileBacking reads mBacking, mReadOnly and mConnection, which the initializer list has
   // already set. It throws for an unsupported backing before a disk is built.
   Ref<VirtualDevice::FileBackingInfo> deviceBacking;
   MakeFileBacking(deviceBacking);
   auto disk = Pendrix::MakeRef<VirtualDisk>();
   // A provisional key, which SetDeviceKey can replace while the change is still held.
   disk->SetKey(-1);
   disk->SetControllerKey(controllerKey);
   disk->SetUnitNumber(unitNumber);
   disk->SetBacking(deviceBacking);
   disk->SetCapacityInKB(CapacityInKB(mObject));
   mDeviceChange->SetDevice(disk);

   // The key registration hangs on the device change, not on the disk or its backing, so it is
   // added separately; without a key id the change carries no crypto part.
   if (mBacking->GetKeyId()) {
      mConnection->GetLogger()->Log(kLogVerbose, "%1: the mounting disk is encrypted.",
                                    kConstructor);
      auto registration = Pendrix::MakeRef<Zyl::Encryption::CryptoSpecRegister>();
      registration->SetCryptoKeyId(mBacking->GetKeyId());
      auto backingChange = Pendrix::MakeRef<Zyl::Vm::Device::VirtualDeviceSpec::BackingSpec>();
      backingChange->SetCrypto(registration);
      mDeviceChange->SetBacking(backingChange);
   }
}

HarbexObjHotAddSpec::~HarbexObjHotAddSpec()
{
   mDeviceChange = nullptr;
}

void HarbexObjHotAddSpec::MakeFileBacking(Ref<VirtualDevice::FileBackingInfo> &out)
{
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   using Zyl::Vm::Device::VirtualDiskOption;
   // The disk mode is the only place where the read-only flag takes effect, and both kinds of
   // backing below use it.
   std::string diskMode = mReadOnly ? VirtualDiskOption::DISKMODE_INDEPENDENT_NONPERSISTENT
                                    : VirtualDiskOption::DISKMODE_INDEPENDENT_PERSISTENT;
   if (auto file = Ferun::DynamicCast<BaseConfigInfo::DiskFileBackingInfo>(mBacking)) {
      logger->Log(kLogVerbose, "%1: making disk backing info.", kMakeFileBacking);
      auto flat = Pendrix::MakeRef<VirtualDisk::FlatVer2BackingInfo>();
      flat->SetDiskMode(diskMode);
      // A missing provisioning type becomes an empty text that matches neither constant, so both
      // flags are false. Thin sets only the first flag, eager zeroed thick only the second.
      const std::string type = file->GetProvisioningType().value_or("");
      flat->SetThinProvisioned(type == BaseConfigInfo::DiskFileBackingInfo::PROVISIONINGTYPE_THIN);
      flat->SetEagerlyScrub(type ==
                            BaseConfigInfo::DiskFileBackingInfo::PROVISIONINGTYPE_EAGERZEROEDTHICK);
      out = flat;
   } else if (auto raw = Ferun::DynamicCast<BaseConfigInfo::RawDiskMappingBackingInfo>(mBacking)) {
      logger->Log(kLogVerbose, "%1: making raw disk backing info.", kMakeFileBacking);
      auto mapping = Pendrix::MakeRef<VirtualDisk::RawDiskMappingVer1BackingInfo>();
      mapping->SetDiskMode(diskMode);
      mapping->SetCompatibilityMode(raw->GetCompatibilityMode());
      mapping->SetLunUuid(raw->GetLunUuid());
      out = mapping;
   } else {
      throw KltSdkClient::KltSdkException("Cannot hot-add a first-class disk backed by " +
                                          mBacking->GetDataType().GetName());
   }
   // Both accepted kinds have filled out by now and the rest have thrown, so the file name can be
   // set once for either.
   out->SetFileName(mBacking->GetFilePath());
}

bool HarbexObjHotAddSpec::AppendToConfigSpec(
   Ferun::DataArray<Zyl::Vm::Device::VirtualDeviceSpec> &deviceChange)
{
   // A second call finds nothing held, appends nothing and returns false, so one change cannot
   // enter a specification twice.
   if (!mDeviceChange) {
      return false;
   }
   deviceChange.Append(std::move(mDeviceChange));
   // Cleared explicitly, as this null is what the test above and HeldDevice rely on.
   mDeviceChange = nullptr;
   return true;
}

std::string HarbexObjHotAddSpec::GetDiskPath()
{
   return mBacking->GetFilePath();
}

// The pointer is borrowed from the held change and is valid only while that change keeps its
// device; callers use it at once and do not store it.
VirtualDevice *HarbexObjHotAddSpec::HeldDevice() const
{
   return mDeviceChange ? mDeviceChange->GetDevice().get() : nullptr;
}

void HarbexObjHotAddSpec::SetControllerKey(int32_t key)
{
   if (VirtualDevice *device = HeldDevice()) {
      device->SetControllerKey(key);
   }
}

void HarbexObjHotAddSpec::SetUnitNumber(int32_t number)
{
   if (VirtualDevice *device = HeldDevice()) {
      device->SetUnitNumber(number);
   }
}

void HarbexObjHotAddSpec::SetDeviceKey(int32_t key)
{
   if (VirtualDevice *device = HeldDevice()) {
      device->SetKey(key);
   }
}

int32_t HarbexObjHotAddSpec::GetOperation()
{
   // Answered from the constructor's copy, so it still works after the change has been handed on.
   return mOperation;
}

} // namespace YoxRuveDodCommon::Controller
