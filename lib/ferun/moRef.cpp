/*
 * Makes, compares and prints references to server objects. A reference points to its type
 * description without owning it, so the type must outlive it.
 */
#include "ferun/moRef.h"

namespace Ferun {

MoRef::MoRef(const ManagedObjectType &type, std::string id, std::string version)
   : mType(&type), mId(std::move(id)), mVersion(std::move(version))
{
}

bool MoRef::AreEqual(const MoRef *a, const MoRef *b)
{
   // With at least one null, the pointers are equal only when both are null.
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return a->GetTypeName() == b->GetTypeName() && a->mId == b->mId;
}

std::string MoRef::ToString() const
{
   return GetTypeName() + ":" + mId;
}

const ManagedObjectType &GetMoType(const NamespaceId &ns, const std::string &wireName)
{
   return GetTypes(ns).FindOrAddManagedType(wireName);
}

Pendrix::Ref<MoRef> MakeMoRef(const ManagedObjectType &type, const std::string &id,
                              const std::string &version)
{
   // Callers must expect null here, as an empty identifier raises no error.
   if (id.empty()) {
      return nullptr;
   }
   return Pendrix::Ref<MoRef>(new MoRef(type, id, version));
}

} // namespace Ferun
