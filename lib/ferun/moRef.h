/*
 * Managed-object references: the type and identifier of an object on the server, and the API
 * version at which the reference was made (the version of the stub adapter it is used on).
 */
#pragma once

#include <string>

#include "ferun/type.h"
#include "pendrix/object.h"

namespace Ferun {

class MoRef : public Pendrix::ObjectImpl {
public:
   MoRef(const ManagedObjectType &type, std::string id, std::string version = {});

   const ManagedObjectType &GetType() const { return *mType; }
   const std::string &GetTypeName() const { return mType->GetName(); }
   const std::string &GetId() const { return mId; }
   /* Alias of GetId, as callers name the identifier "value". */
   const std::string &GetValue() const { return mId; }
   const std::string &GetVersion() const { return mVersion; }

   /* Same type name and identifier (the version is not compared); two nulls are equal. */
   static bool AreEqual(const MoRef *a, const MoRef *b);
   static bool AreEqual(const Pendrix::Ref<MoRef> &a, const Pendrix::Ref<MoRef> &b)
   {
      return AreEqual(a.get(), b.get());
   }

   /* "HostSystem:host-12". */
   std::string ToString() const;

private:
   const ManagedObjectType *mType;
   std::string mId;
   std::string mVersion;
};

/* The managed-object type of a stub class: GetMoType<Zyl::HostSystem>(). */
template <class StubClass>
const ManagedObjectType &GetMoType()
{
   return StubClass::StaticType();
}

/* The managed-object type of that wire name in a namespace (see TypeRegistry). */
const ManagedObjectType &GetMoType(const NamespaceId &ns, const std::string &wireName);

/* A new reference; an empty identifier gives none (null). */
Pendrix::Ref<MoRef> MakeMoRef(const ManagedObjectType &type, const std::string &id,
                              const std::string &version = {});

} // namespace Ferun
