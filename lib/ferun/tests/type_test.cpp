/*
 * The runtime's type registry: lookups by wire name, the fault hierarchy, and references to
 * managed-object types the library does not know.
 */
#include <gtest/gtest.h>

#include "ferun/ferunFaults.h"
#include "ferun/moRef.h"

namespace {

TEST(FerunTypes, RegistryKnowsTheRuntimesFaults)
{
   // Called twice on purpose: a repeated call must do no harm.
   Ferun::InitializeStaticTypes();
   Ferun::InitializeStaticTypes();
   const Ferun::TypeRegistry &types = Ferun::GetTypes(Ferun::kFerunNamespace);
   // Compares addresses, because the registry must hand out the very object that StaticType()
   // returns; IsA relies on that identity.
   EXPECT_EQ(types.Find("ManagedObjectNotFound"), &Ferun::Fault::ManagedObjectNotFound::StaticType());
   EXPECT_EQ(types.FindDataType("MethodFault"), &Ferun::MethodFault::StaticType());
   // The wire name has no "Fault." part, although the C++ name has the namespace.
   EXPECT_EQ(types.Find("Fault.ManagedObjectNotFound"), nullptr);
   EXPECT_TRUE(Ferun::Fault::HostNotConnected::StaticType().IsA(Ferun::Fault::HostCommunication::StaticType()));
   EXPECT_TRUE(Ferun::Fault::InvalidType::StaticType().IsA(Ferun::MethodFault::StaticType()));
   // Both are faults, but neither derives from the other.
   EXPECT_FALSE(Ferun::Fault::InvalidType::StaticType().IsA(Ferun::Fault::NotSupported::StaticType()));
   EXPECT_EQ(Ferun::Fault::SystemError::StaticType().GetCppName(), "Ferun::Fault::SystemError");
}

TEST(FerunTypes, UnknownManagedTypesAreMadeOnceAndKeepTheirName)
{
   const Ferun::ManagedObjectType &a = Ferun::GetMoType(Ferun::kFerunNamespace, "Gadget");
   const Ferun::ManagedObjectType &b = Ferun::GetMoType(Ferun::kFerunNamespace, "Gadget");
   // The second lookup must find the type that the first one made, not an equal copy.
   EXPECT_EQ(&a, &b);
   EXPECT_EQ(a.GetName(), "Gadget");
   EXPECT_TRUE(a.IsA(Ferun::ManagedObjectType::Root()));
   auto ref = Ferun::MakeMoRef(a, "g-1", "1.0");
   EXPECT_EQ(ref->ToString(), "Gadget:g-1");
   // The reference is valid, so it is the null adapter that raises the exception.
   EXPECT_THROW(a.CreateStub(ref, nullptr), Pendrix::Exception);
}

} // namespace
