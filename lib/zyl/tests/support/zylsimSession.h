/*
 * A logged-in session of the type library with the simulator (tools/zylsim), for the tests
 * that read what it answers: a fixture derives from it and opens it in SetUp.
 */
#pragma once

#include <string>

#include "ferun/service.h"
#include "tools/testsupport/zylsim_process.h"
#include "zyl/zylTypes.h"

namespace ZylTest {

class ZylsimSession {
public:
   /* Connects over TLS (trusting the simulator's certificate by its thumbprint), reads the
    * service content and logs in. */
   void Open(const GzaTest::ZylsimProcess &sim, const std::string &user,
             const std::string &password);

   Pendrix::Ref<Ferun::MoRef> Id(const std::string &id, const Ferun::ManagedObjectType &type) const;

   template <class T>
   Pendrix::Ref<T> Stub(const std::string &id) const
   {
      return Ferun::CreateStub<T>(Id(id, T::StaticType()), adapter);
   }

   Pendrix::Ref<Ferun::KestuService> service;
   Pendrix::Ref<Ferun::StubAdapter> adapter;
   Pendrix::Ref<Zyl::ServiceContent> content;
};

} // namespace ZylTest
