/*
 * The device change that attaches a disk to a virtual machine (hot-add): built by a disk
 * spec, appended once to a configuration change's device list.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ferun/dataObject.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

/* The operations stand in the order of the interface's virtual table. */
class HotAddDiskSpec {
public:
   virtual ~HotAddDiskSpec() = default;

   /* Appends the device change and lets go of it; false when none is held any more. */
   virtual bool AppendToConfigSpec(
      Ferun::DataArray<Zyl::Vm::Device::VirtualDeviceSpec> &deviceChange) = 0;
   virtual std::string GetDiskPath() = 0;
   virtual void SetControllerKey(int32_t key) = 0;
   virtual void SetUnitNumber(int32_t number) = 0;
   virtual void SetDeviceKey(int32_t key) = 0;
   /* The device-change operation given at construction (0 add). */
   virtual int32_t GetOperation() = 0;
};

} // namespace YoxRuveDodCommon::Controller
