/*
 * Run-time types of the binding runtime.
 *
 * Every data object type, fault type and managed-object type of a type library has one Type
 * object, made on first use by its class's StaticType() and never destroyed. A type knows its
 * wire name (the name in xsi:type attributes and in the type attribute of a managed-object
 * reference), its base and its namespace, so that the codec can check that what a server sends
 * is the type, or a subtype of the type, that the call declares.
 *
 * A TypeRegistry maps the wire names of one namespace to its types. A namespace's types are
 * registered on the first GetTypes of that namespace; the runtime's own types (faults common to
 * every library) are looked up in every namespace as a fallback.
 */
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ferun/namespace.h"
#include "pendrix/object.h"

namespace Ferun {

class DataObject;
class MethodFault;
class MoRef;
class Stub;
class StubAdapter;
struct MemberInfo;

class Type {
public:
   enum class Kind { Data, Fault, Managed };

   Type(const NamespaceId &ns, std::string wireName, std::string cppName, const Type *base,
        Kind kind);
   virtual ~Type() = default;
   Type(const Type &) = delete;
   Type &operator=(const Type &) = delete;

   const std::string &GetName() const { return mWireName; }
   /* The C++ name, "Zyl::Vm::Device::VirtualDisk". */
   const std::string &GetCppName() const { return mCppName; }
   const Type *GetBase() const { return mBase; }
   const NamespaceId &GetNamespace() const { return *mNs; }
   Kind GetKind() const { return mKind; }

   /* This type or one derived from it. */
   bool IsA(const Type &other) const;

private:
   const NamespaceId *mNs;
   std::string mWireName;
   std::string mCppName;
   const Type *mBase;
   Kind mKind;
};

/* Data object and fault types: their members (base members first) and how to make one. */
class DataObjectType : public Type {
public:
   using Factory = DataObject *(*)();
   using Thrower = void (*)(const Pendrix::Ref<MethodFault> &fault);

   DataObjectType(const NamespaceId &ns, std::string wireName, std::string cppName,
                  const DataObjectType *base, Factory factory, const MemberInfo *members,
                  size_t memberCount, Thrower thrower = nullptr);

   /* A new, empty object of this type (members at their defaults). */
   Pendrix::Ref<DataObject> Create() const;

   const std::vector<const MemberInfo *> &GetMembers() const { return mMembers; }
   /* The member of that wire name (own or inherited), or null. */
   const MemberInfo *FindMember(std::string_view name) const;
   /* Index of a member in GetMembers(), or -1. */
   int FindMemberIndex(std::string_view name) const;

   bool IsFault() const { return mThrower != nullptr; }
   /* Throws the fault as the exception class of its type. Faults only. */
   [[noreturn]] void ThrowFault(const Pendrix::Ref<MethodFault> &fault) const;

private:
   Factory mFactory;
   Thrower mThrower;
   std::vector<const MemberInfo *> mMembers;
   std::unordered_map<std::string_view, int> mIndex;
};

/* Managed-object types: how to make a stub for a reference of the type. */
class ManagedObjectType : public Type {
public:
   using StubFactory = Stub *(*)(const Pendrix::Ref<MoRef> &ref,
                                 const Pendrix::Ref<StubAdapter> &adapter);

   ManagedObjectType(const NamespaceId &ns, std::string wireName, std::string cppName,
                     const ManagedObjectType *base, StubFactory factory);

   bool IsA(const ManagedObjectType &other) const { return Type::IsA(other); }

   /*
    * A stub for the reference on the adapter: the stub class of the reference's own type, which
    * must be this type or one derived from it; a reference of another type raises
    * Pendrix::TypeMismatchException (through Pendrix::ThrowTypeMismatchException). A null
    * reference or adapter raises Pendrix::Exception. The request context is not used.
    */
   Pendrix::Ref<Stub> CreateStub(const Pendrix::Ref<MoRef> &ref,
                                 const Pendrix::Ref<StubAdapter> &adapter,
                                 const void *requestContext = nullptr) const;

   /* The root of all managed-object types ("ManagedObject"). */
   static const ManagedObjectType &Root();

private:
   friend class TypeRegistry;
   StubFactory mFactory;
};

class TypeRegistry {
public:
   explicit TypeRegistry(const NamespaceId &ns) : mNs(&ns) {}

   void Add(const Type &type);

   const NamespaceId &GetNamespace() const { return *mNs; }
   /* The type of that wire name in this namespace or the runtime's own; null when unknown. */
   const Type *Find(std::string_view wireName) const;
   const DataObjectType *FindDataType(std::string_view wireName) const;
   /*
    * The managed-object type of that name. An unknown name gets a type of its own, derived
    * from the root, made once and kept: a server may name objects of types this library does
    * not know, and their references must still round-trip.
    */
   const ManagedObjectType &FindOrAddManagedType(std::string_view wireName) const;

private:
   const NamespaceId *mNs;
   std::map<std::string, const Type *, std::less<>> mTypes;
   mutable std::mutex mUnknownLock;
   mutable std::map<std::string, std::unique_ptr<ManagedObjectType>, std::less<>> mUnknown;
};

/* The registry of a namespace, filled on first use. Thread-safe. */
const TypeRegistry &GetTypes(const NamespaceId &ns);

/*
 * Prepares the runtime's own types once; later calls return at once. Type libraries register
 * theirs on first use of their namespace.
 */
void InitializeStaticTypes();

} // namespace Ferun
