/*
 * The hot-add device change of a virtual machine's disk: a copy of the disk's device, made
 * ready to be attached to the machine that reads it. The copy loses its description, shares,
 * storage I/O allocation and disk UUID, gets fresh connect information (start connected,
 * no guest control, connected), and for an add a new device key (-100 - controller key -
 * unit number), the mode "independent_nonpersistent" when the disk is read-only, and a
 * crypto registration of the disk's key when it is encrypted.
 *
 * The caller hands in a device whose backing is its own copy: the change edits that backing.
 * No server calls.
 */
#pragma once

#include <cstdint>
#include <string>

#include "controllers/hotAddDiskSpec.h"
#include "kltSdkClient/rpcConnection.h"

namespace YoxRuveDodCommon::Controller {

class VirtualDiskHotAddSpec : public HotAddDiskSpec {
public:
   VirtualDiskHotAddSpec(KltSdkClient::RpcConnection *connection,
                         Pendrix::Ref<Zyl::Vm::Device::VirtualDevice> device,
                         std::string diskPath, int32_t controllerKey, int32_t unitNumber,
                         int32_t operation, bool readOnly);
   ~VirtualDiskHotAddSpec() override;

   bool AppendToConfigSpec(
      Ferun::DataArray<Zyl::Vm::Device::VirtualDeviceSpec> &deviceChange) override;
   std::string GetDiskPath() override;
   /* The three setters do nothing once the change has been handed on. */
   void SetControllerKey(int32_t key) override;
   void SetUnitNumber(int32_t number) override;
   void SetDeviceKey(int32_t key) override;
   int32_t GetOperation() override;

private:
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   int32_t mOperation;
   Pendrix::Ref<Zyl::Vm::Device::VirtualDeviceSpec> mDeviceChange;
   std::string mDiskPath;
};

} // namespace YoxRuveDodCommon::Controller
