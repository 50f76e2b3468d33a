/*
 * The property collector of a Zyl API endpoint, through which the stubs read properties. Its
 * reference is in the endpoint's service content, so finding it costs one
 * RetrieveServiceContent call per stub adapter (the adapter keeps the answer).
 */
#include "zyl/zylTypes.h"

namespace Zyl::Detail {

Pendrix::Ref<Ferun::MoRef> FindPropertyCollector(const Pendrix::Ref<Ferun::StubAdapter> &adapter)
{
   Pendrix::Ref<Ferun::MoRef> ref = Ferun::MakeMoRef(Ferun::GetMoType<ServiceInstance>(),
                                                     "ServiceInstance", adapter->GetVersionText());
   Pendrix::Ref<ServiceInstance> instance = Ferun::CreateStub<ServiceInstance>(ref, adapter);
   Pendrix::Ref<ServiceContent> content = instance->RetrieveServiceContent();
   return content ? content->GetPropertyCollector() : nullptr;
}

} // namespace Zyl::Detail
