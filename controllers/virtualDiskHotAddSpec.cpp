/*
 * Prepares one virtual device as a single change for a machine's configuration. The constructor
 * edits the passed device in place and wraps it in the change, the setters can still adjust that
 * device, and AppendToConfigSpec hands the change over. That works once: afterwards the setters do
 * nothing and a further append returns false. The disk path and operation stay readable
 * throughout.
 */
#include "controllers/virtualDiskHotAddSpec.h"

#include "kltSdkClient/util/clientUtil.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogVerbose;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

namespace {

// Only this operation gets a computed device key, the read-only disk mode and the encryption key
// lookup.
constexpr int32_t kOperationAdd = 0;
constexpr char kIndependentNonPersistent[] = "independent_nonpersistent";

// Returns false when the backing is not a T, which lets the caller's || chain go on to the next
// type.
template <class T>
bool SetModeOf(const Ref<VirtualDevice::BackingInfo> &backing)
{
   auto typed = Ferun::DynamicCast<T>(backing);
   if (!typed) {
      return false;
   }
   typed->SetDiskMode(kIndependentNonPersistent);
   return true;
}

// The chain stops at the first type that fits; a backing of none of these types keeps its mode.
void SetReadOnlyMode(const Ref<VirtualDevice::BackingInfo> &backing)
{
   SetModeOf<VirtualDisk::SparseVer1BackingInfo>(backing) ||
      SetModeOf<VirtualDisk::SparseVer2BackingInfo>(backing) ||
      SetModeOf<VirtualDisk::FlatVer1BackingInfo>(backing) ||
      SetModeOf<VirtualDisk::FlatVer2BackingInfo>(backing) ||
      SetModeOf<VirtualDisk::RawDiskMappingVer1BackingInfo>(backing);
}

template <class T>
bool ClearUuidOf(const Ref<VirtualDevice::BackingInfo> &backing)
{
   auto typed = Ferun::DynamicCast<T>(backing);
   if (!typed) {
      return false;
   }
   typed->SetUuid(std::nullopt);
   return true;
}

// This list of types is not the one used for the disk mode: it has raw disk and SeSparse backings
// but no version 1 sparse or flat ones. A type added to one list is not covered by the other.
void ClearDiskUuid(const Ref<VirtualDevice::BackingInfo> &backing)
{
   ClearUuidOf<VirtualDisk::SparseVer2BackingInfo>(backing) ||
      ClearUuidOf<VirtualDisk::FlatVer2BackingInfo>(backing) ||
      ClearUuidOf<VirtualDisk::RawDiskVer2BackingInfo>(backing) ||
      ClearUuidOf<VirtualDisk::RawDiskMappingVer1BackingInfo>(backing) ||
      ClearUuidOf<VirtualDisk::SeSparseBackingInfo>(backing);
}

} // namespace

VirtualDiskHotAddSpec::VirtualDiskHotAddSpec(KltSdkClient::RpcConnection *connection,
                                             Ref<VirtualDevice> device, std::string diskPath,
                                             int32_t controllerKey, int32_t unitNumber,
                                             int32_t operation, bool readOnly)
   : mConnection(connection), mOperation(operation), mDiskPath(std::move(diskPath))
{
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   device->SetControllerKey(controllerKey);
   device->SetUnitNumber(unitNumber);
   device->SetDeviceInfo(nullptr);
   logger->Log(kLogVerbose,
               "Building device spec for disk %1, controllerKey = %2, target = %3 (op = %4)",
               mDiskPath.empty() ? std::string("<empty>") : mDiskPath, controllerKey,
               unitNumber, operation);

   // Null for a device that is not a virtual disk; the steps for shares, I/O allocation and
   // encryption are then skipped.
   Ref<VirtualDisk> disk = Ferun::DynamicCast<VirtualDisk>(device);
   if (disk) {
      disk->SetShares(nullptr);
      disk->SetStorageIOAllocation(nullptr);
   }
   const Ref<VirtualDevice::BackingInfo> &backing = device->GetBacking();
   // An added device gets a key derived from its place: controller 1000 and unit 3 give -100 -
   // 1000 - 3 = -1103. A controller key of 2147483647 with unit 0 gives -2147483747, which wraps
   // to 2147483549.
   if (operation == kOperationAdd) {
      /* Computed in 64 bits: extreme keys wrap as the 32-bit device key does. */
      device->SetKey(static_cast<int32_t>(static_cast<uint32_t>(
         -100 - static_cast<int64_t>(controllerKey) - static_cast<int64_t>(unitNumber))));
      // Read-only touches file backings alone; other backings go into the change with their mode
      // as it was.
      if (readOnly && Ferun::DynamicCast<VirtualDevice::FileBackingInfo>(backing)) {
         SetReadOnlyMode(backing);
      }
   }

   // Replaces whatever connection settings the device came with: connected now and at power-on,
   // and not controllable from the guest.
   Ref<VirtualDevice::ConnectInfo> connectInfo = Pendrix::MakeRef<VirtualDevice::ConnectInfo>();
   connectInfo->SetStartConnected(true);
   connectInfo->SetAllowGuestControl(false);
   connectInfo->SetConnected(true);
   device->SetConnectable(connectInfo);
   // Done for every operation, not just for an add.
   ClearDiskUuid(backing);

   mDeviceChange = Pendrix::MakeRef<Zyl::Vm::Device::VirtualDeviceSpec>();
   mDeviceChange->SetOperation(static_cast<Zyl::Vm::Device::VirtualDeviceSpec::Operation>(operation));
   mDeviceChange->SetDevice(device);

   // Stays null unless a disk is being added, and the change then has no backing part of its own.
   Ref<Zyl::Encryption::CryptoKeyId> keyId;
   if (operation == kOperationAdd && disk) {
      keyId = KltSdkClient::Util::GetDiskCryptoKeyId(disk);
   }
   if (keyId) {
      logger->Log(kLogVerbose, "%1: the mounting disk is encrypted.",
                  "YoxRuveDodCommon::Controller::VirtualDiskHotAddSpec::VirtualDiskHotAddSpec");
      // The key id travels in a register request on the change's backing, next to the device.
      auto registration = Pendrix::MakeRef<Zyl::Encryption::CryptoSpecRegister>();
      registration->SetCryptoKeyId(keyId);
      auto backingChange = Pendrix::MakeRef<Zyl::Vm::Device::VirtualDeviceSpec::BackingSpec>();
      backingChange->SetCrypto(registration);
      mDeviceChange->SetBacking(backingChange);
   }
}

VirtualDiskHotAddSpec::~VirtualDiskHotAddSpec() = default;

bool VirtualDiskHotAddSpec::AppendToConfigSpec(
   Ferun::DataArray<Zyl::Vm::Device::VirtualDeviceSpec> &deviceChange)
{
   if (!mDeviceChange) {
      return false;
   }
   deviceChange.Append(std::move(mDeviceChange));
   // Cleared explicitly, because the null pointer is what marks the change as handed over for the
   // setters and for a second append.
   mDeviceChange = nullptr;
   return true;
}

std::string VirtualDiskHotAddSpec::GetDiskPath()
{
   return mDiskPath;
}

// Moves the device to another controller but leaves its key alone: the key computed in the
// constructor still reflects the old place until SetDeviceKey is called. The same goes for
// SetUnitNumber.
void VirtualDiskHotAddSpec::SetControllerKey(int32_t key)
{
   if (mDeviceChange) {
      mDeviceChange->GetDevice()->SetControllerKey(key);
   }
}

void VirtualDiskHotAddSpec::SetUnitNumber(int32_t number)
{
   if (mDeviceChange) {
      mDeviceChange->GetDevice()->SetUnitNumber(number);
   }
}

// Overrides the computed key, and has an effect only before the change is appended.
void VirtualDiskHotAddSpec::SetDeviceKey(int32_t key)
{
   if (mDeviceChange) {
      mDeviceChange->GetDevice()->SetKey(key);
   }
}

int32_t VirtualDiskHotAddSpec::GetOperation()
{
   return mOperation;
}

} // namespace YoxRuveDodCommon::Controller
