/*
 * The filters that walk: No, Any, PowerState and Name.
 */
#include "ferun/call.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/vmFilter/vmFilterKinds.h"

namespace KltSdkClient::Search {

using Detail::AsciiLower;

void PowerStateVmFilter::ValidateValue()
{
   RequireValue();
   std::string state = AsciiLower(GetValue());
   if (state != "on" && state != "off" && state != "suspended") {
      throw KltSdkException("Invalid powerstate: " + GetValue());
   }
   SetNormalizedValue(std::move(state));
}

bool PowerStateVmFilter::Matches(const Pendrix::Ref<Zyl::VirtualMachine> &vm)
{
   /*
    * The power state is read as its wire text rather than through the runtime record's
    * enumeration: a server may report a state this library does not know, and such a
    * machine is simply not one of the three states a specifier can name.
    */
   std::string state = Ferun::ReadProperty<std::string>(*vm, "runtime.powerState", false);
   const std::string &wanted = GetNormalizedValue();
   if (state == "poweredOff") {
      return wanted == "off";
   }
   if (state == "poweredOn") {
      return wanted == "on";
   }
   if (state == "suspended") {
      return wanted == "suspended";
   }
   return false;
}

bool NameVmFilter::Matches(const Pendrix::Ref<Zyl::VirtualMachine> &vm)
{
   return vm->GetName() == GetNormalizedValue();
}

Pendrix::Ref<VmFilter> MakeNoVmFilter(const std::string &value)
{
   return Pendrix::MakeRef<NoVmFilter>(value);
}

Pendrix::Ref<VmFilter> MakeAnyVmFilter(const std::string &value)
{
   return Pendrix::MakeRef<AnyVmFilter>(value);
}

Pendrix::Ref<VmFilter> MakePowerStateVmFilter(const std::string &value)
{
   return Pendrix::MakeRef<PowerStateVmFilter>(value);
}

Pendrix::Ref<VmFilter> MakeNameVmFilter(const std::string &value)
{
   return Pendrix::MakeRef<NameVmFilter>(value);
}

} // namespace KltSdkClient::Search
