/*
 * Runtime exceptions.
 */
#include "pendrix/exception.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(ExceptionTest, TypeMismatchNamesBothTypes)
{
   try {
      Pendrix::ThrowTypeMismatchException("Zyl::VirtualMachine", "Zyl::HostSystem");
      FAIL() << "no exception";
   } catch (const Pendrix::TypeMismatchException &e) {
      EXPECT_STREQ(e.what(), "Type mismatch: expected Zyl::VirtualMachine, got Zyl::HostSystem");
      EXPECT_EQ(e.GetMessage(), e.what());
   }
}

TEST(ExceptionTest, CopyAndRethrowKeepTheTextButNotTheType)
{
   const Pendrix::AlreadyInitializedException original("already");
   // Copy hands over ownership of a heap object, hence the unique_ptr.
   std::unique_ptr<Pendrix::Exception> copy(original.Copy());
   EXPECT_EQ(copy->GetMessage(), "already");
   // The copy is a plain Exception: the cast to the derived type yields null although the original
   // had that type.
   EXPECT_EQ(dynamic_cast<Pendrix::AlreadyInitializedException *>(copy.get()), nullptr);
   try {
      original.Rethrow();
   } catch (const Pendrix::AlreadyInitializedException &) {
      FAIL() << "rethrow kept the derived type";
   } catch (const Pendrix::Exception &e) {
      EXPECT_EQ(e.GetMessage(), "already");
   }
}

} // namespace
