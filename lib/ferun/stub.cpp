/*
 * Refuses to build a stub without both a reference and an adapter, and turns a missing reply value
 * into an error only where one is required.
 */
#include "ferun/stub.h"

#include "ferun/call.h"

namespace Ferun {

Stub::Stub(Pendrix::Ref<MoRef> ref, Pendrix::Ref<StubAdapter> adapter)
   : mRef(std::move(ref)), mAdapter(std::move(adapter))
{
   if (!mRef || !mAdapter) {
      throw Pendrix::Exception("A stub needs a reference and a stub adapter.");
   }
}

Stub::~Stub() = default;

void Call::MissingValue(const char *what, bool required)
{
   if (required) {
      throw SoapException(std::string("The reply to ") + what + " lacks its required value.");
   }
}

} // namespace Ferun
