/*
 * Describes types at run time and finds them by wire name, so that names received from a server
 * can be turned into objects, exceptions and stubs. GetTypes makes one registry per namespace and
 * fills it through the namespace's registration function before others can see it. Lookups go to
 * the namespace's own types first and then to the runtime's. Types are compared by address
 * throughout, so each must exist once and outlive the registries, which hold plain pointers to the
 * registered ones. Managed types with unknown names are the exception: the registry makes and owns
 * them, under a lock of its own.
 */
#include "ferun/type.h"

#include <libxml/parser.h>

#include "ferun/codec.h"
#include "ferun/methodFault.h"
#include "ferun/stub.h"
#include "pendrix/exception.h"

namespace Ferun {

Type::Type(const NamespaceId &ns, std::string wireName, std::string cppName, const Type *base,
           Kind kind)
   : mNs(&ns), mWireName(std::move(wireName)), mCppName(std::move(cppName)), mBase(base),
     mKind(kind)
{
}

bool Type::IsA(const Type &other) const
{
   // Starts with the type itself, so a type is its own subtype, and follows the base pointers
   // until one is the same object.
   for (const Type *t = this; t != nullptr; t = t->mBase) {
      if (t == &other) {
         return true;
      }
   }
   return false;
}

// A type with a thrower is a fault, one without is plain data. The base must be complete already,
// since its member list is copied, and the members array must outlive the type because only
// pointers into it are kept.
DataObjectType::DataObjectType(const NamespaceId &ns, std::string wireName, std::string cppName,
                               const DataObjectType *base, Factory factory,
                               const MemberInfo *members, size_t memberCount, Thrower thrower)
   : Type(ns, std::move(wireName), std::move(cppName), base,
          thrower != nullptr ? Kind::Fault : Kind::Data),
     mFactory(factory), mThrower(thrower)
{
   // Base members come first, so a member has the same index in a derived type as in its base.
   // With two inherited and three own members, the own ones get indexes 2 to 4.
   if (base != nullptr) {
      mMembers = base->mMembers;
   }
   for (size_t i = 0; i < memberCount; i++) {
      mMembers.push_back(&members[i]);
   }
   // The index covers inherited members too. emplace keeps an existing key, so if a name occurs
   // twice the earlier member, the base's, is the one found.
   for (size_t i = 0; i < mMembers.size(); i++) {
      mIndex.emplace(mMembers[i]->name, static_cast<int>(i));
   }
}

Pendrix::Ref<DataObject> DataObjectType::Create() const
{
   return Pendrix::Ref<DataObject>(mFactory());
}

const MemberInfo *DataObjectType::FindMember(std::string_view name) const
{
   int i = FindMemberIndex(name);
   return i < 0 ? nullptr : mMembers[i];
}

int DataObjectType::FindMemberIndex(std::string_view name) const
{
   auto it = mIndex.find(name);
   return it == mIndex.end() ? -1 : it->second;
}

void DataObjectType::ThrowFault(const Pendrix::Ref<MethodFault> &fault) const
{
   if (mThrower == nullptr) {
      throw Pendrix::Exception("The type " + GetName() + " is not a fault type.");
   }
   mThrower(fault);
   // Reached only if the thrower returns. The method is declared noreturn, so it must not fall off
   // its end.
   throw Pendrix::Exception("The fault type " + GetName() + " did not raise its exception.");
}

ManagedObjectType::ManagedObjectType(const NamespaceId &ns, std::string wireName,
                                     std::string cppName, const ManagedObjectType *base,
                                     StubFactory factory)
   : Type(ns, std::move(wireName), std::move(cppName), base, Kind::Managed), mFactory(factory)
{
}

namespace {

Stub *MakeRootStub(const Pendrix::Ref<MoRef> &ref, const Pendrix::Ref<StubAdapter> &adapter)
{
   return new Stub(ref, adapter);
}

// Declared ahead of its definition because the initializer of kFerunNamespace needs its address.
void RegisterFerunTypes(TypeRegistry &registry);

} // namespace

const NamespaceId kFerunNamespace = {"Ferun", "urn:ferun", "", RegisterFerunTypes, nullptr, 0,
                                     nullptr};

const ManagedObjectType &ManagedObjectType::Root()
{
   static const ManagedObjectType root(kFerunNamespace, "ManagedObject", "Ferun::Stub", nullptr,
                                       MakeRootStub);
   return root;
}

Pendrix::Ref<Stub> ManagedObjectType::CreateStub(const Pendrix::Ref<MoRef> &ref,
                                                 const Pendrix::Ref<StubAdapter> &adapter,
                                                 const void *) const
{
   // The null check comes before the reference is asked for its type further down.
   if (!ref) {
      throw Pendrix::Exception("Cannot create a stub of " + GetName() + " without a reference.");
   }
   if (!adapter) {
      throw Pendrix::Exception("Cannot create a stub of " + GetName() +
                               " without a stub adapter.");
   }
   const ManagedObjectType &actual = ref->GetType();
   if (!actual.IsA(*this)) {
      Pendrix::ThrowTypeMismatchException(GetName(), actual.GetName());
   }
   /* The stub class of the nearest type that has one (unknown types have the root's). */
   const ManagedObjectType *t = &actual;
   // Example: a type made for the unknown name "Gadget" has no factory, so the loop moves to its
   // base, the root, and MakeRootStub makes a plain Stub. The root has a factory, so a chain that
   // ends there finds one.
   while (t->mFactory == nullptr && t->GetBase() != nullptr) {
      t = static_cast<const ManagedObjectType *>(t->GetBase());
   }
   return Pendrix::Ref<Stub>(t->mFactory(ref, adapter));
}

void TypeRegistry::Add(const Type &type)
{
   // A second type with the same wire name replaces the first.
   mTypes[type.GetName()] = &type;
}

const Type *TypeRegistry::Find(std::string_view wireName) const
{
   auto it = mTypes.find(wireName);
   if (it != mTypes.end()) {
      return it->second;
   }
   // Only other namespaces fall back to the runtime's registry; without this test a failed lookup
   // in that registry would call itself without end.
   if (mNs != &kFerunNamespace) {
      return GetTypes(kFerunNamespace).Find(wireName);
   }
   return nullptr;
}

const DataObjectType *TypeRegistry::FindDataType(std::string_view wireName) const
{
   const Type *t = Find(wireName);
   // The cast below is valid only for data and fault types, so a managed type counts as not found.
   if (t == nullptr || t->GetKind() == Type::Kind::Managed) {
      return nullptr;
   }
   return static_cast<const DataObjectType *>(t);
}

const ManagedObjectType &TypeRegistry::FindOrAddManagedType(std::string_view wireName) const
{
   // A name registered as a data or fault type does not end the search here; it goes on to the
   // unknown types and gets a managed type of its own.
   const Type *t = Find(wireName);
   if (t != nullptr && t->GetKind() == Type::Kind::Managed) {
      return *static_cast<const ManagedObjectType *>(t);
   }
   std::lock_guard<std::mutex> lock(mUnknownLock);
   auto it = mUnknown.find(wireName);
   if (it == mUnknown.end()) {
      std::string name(wireName);
      auto type = std::make_unique<ManagedObjectType>(*mNs, name, "Ferun::Stub",
                                                      &ManagedObjectType::Root(), nullptr);
      // The map owns the type through a pointer, so the returned reference stays good after the
      // lock is released and while more names are added.
      it = mUnknown.emplace(name, std::move(type)).first;
   }
   return *it->second;
}

namespace {

struct RegistryEntry {
   const NamespaceId *ns;
   std::unique_ptr<TypeRegistry> registry;
};

void RegisterFerunTypes(TypeRegistry &registry)
{
   // With the root registered, "ManagedObject" resolves to Root() itself and not to a made-up type
   // derived from it.
   registry.Add(ManagedObjectType::Root());
   RegisterFerunFaultTypes(registry);
}

} // namespace

const TypeRegistry &GetTypes(const NamespaceId &ns)
{
   static std::mutex lock;
   // Allocated and never deleted, so registries stay usable while other static objects are
   // destroyed at exit. Each entry owns its registry by pointer, so references survive growth of
   // the vector.
   static std::vector<RegistryEntry> *entries = new std::vector<RegistryEntry>();
   /*
    * Filling a registry makes every type of the namespace, which must not look into the
    * registry itself; the lock is held only to find or make the entry, so a namespace's
    * registration may look up the runtime's own (already complete) registry.
    */
   std::unique_lock<std::mutex> guard(lock);
   for (const RegistryEntry &e : *entries) {
      if (e.ns == &ns) {
         return *e.registry;
      }
   }
   auto registry = std::make_unique<TypeRegistry>(ns);
   TypeRegistry *result = registry.get();
   guard.unlock();
   // The registry is still private to this thread, so no other thread can see it half filled.
   if (ns.registerTypes != nullptr) {
      ns.registerTypes(*result);
   }
   guard.lock();
   // The lock was open during registration, so the list must be searched again before adding;
   // otherwise a namespace could get two registries.
   for (const RegistryEntry &e : *entries) {
      if (e.ns == &ns) {
         return *e.registry; /* another thread was first; ours is dropped */
      }
   }
   entries->push_back({&ns, std::move(registry)});
   return *result;
}

void InitializeStaticTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      // libxml2 wants its global set-up done before several threads parse, and call_once makes
      // concurrent callers wait until it is finished.
      xmlInitParser();
      GetTypes(kFerunNamespace);
   });
}

} // namespace Ferun
