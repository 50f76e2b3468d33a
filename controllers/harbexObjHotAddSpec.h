/*
 * The hot-add device change of a first-class disk: for the add operation a new virtual disk
 * backed by the disk's file, in independent mode ("independent_nonpersistent" when the disk
 * spec is read-only, "independent_persistent" otherwise), with device key -1, the disk's
 * capacity and, for an encrypted disk, a crypto registration of its key. For another
 * operation the change holds the caller's template device (or none).
 *
 * The disk's backing must be a disk file backing or a raw disk mapping; another kind has no
 * device backing: KltSdkClient::KltSdkException at construction, naming the kind. No server
 * calls.
 */
#pragma once

#include <cstdint>
#include <string>

#include "controllers/hotAddDiskSpec.h"
#include "kltSdkClient/rpcConnection.h"

namespace YoxRuveDodCommon::Controller {

class HarbexObjHotAddSpec : public HotAddDiskSpec {
public:
   /* templateDevice is the change's own copy, or null. */
   HarbexObjHotAddSpec(KltSdkClient::RpcConnection *connection,
                       Pendrix::Ref<Zyl::Jurm::HarbexObject> object,
                       Pendrix::Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> backing,
                       bool readOnly, Pendrix::Ref<Zyl::Vm::Device::VirtualDevice> templateDevice,
                       int32_t controllerKey, int32_t unitNumber, int32_t operation);
   /* The change goes before the backing, the object and the connection. */
   ~HarbexObjHotAddSpec() override;

   bool AppendToConfigSpec(
      Ferun::DataArray<Zyl::Vm::Device::VirtualDeviceSpec> &deviceChange) override;
   /* The disk file's path, also after the change has been handed on. */
   std::string GetDiskPath() override;
   /* The three setters do nothing when no device is held (handed on, or none given). */
   void SetControllerKey(int32_t key) override;
   void SetUnitNumber(int32_t number) override;
   void SetDeviceKey(int32_t key) override;
   int32_t GetOperation() override;

   /* The device backing for the disk's file (see above); the datastore is left unset. */
   void MakeFileBacking(Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::FileBackingInfo> &out);

private:
   Zyl::Vm::Device::VirtualDevice *HeldDevice() const;

   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Zyl::Jurm::HarbexObject> mObject;
   Pendrix::Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> mBacking;
   int32_t mOperation;
   bool mReadOnly;
   Pendrix::Ref<Zyl::Vm::Device::VirtualDeviceSpec> mDeviceChange;
};

} // namespace YoxRuveDodCommon::Controller
