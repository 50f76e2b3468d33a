/*
 * The registry of spec controllers and the factory over it. The creators here never reach a
 * server: spec types without an entry give no controller, and the kinds this build does not
 * carry refuse in their constructor.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "controllers/specControllerRegistry.h"
#include "kltSdkClient/kltSdkException.h"

namespace {

using YoxRuveDodCommon::Controller::CreateSpecController;
using YoxRuveDodCommon::Controller::GetSpecControllerRegistry;
using YoxRuveDodCommon::Controller::SpecController;
using YoxRuveDodCommon::Controller::SpecControllerCreator;

std::vector<int32_t> Keys()
{
   std::vector<int32_t> keys;
   for (const auto &entry : GetSpecControllerRegistry()) {
      keys.push_back(entry.first);
   }
   return keys;
}

TEST(SpecControllerRegistry, HoldsTheThreeKindsAndNothingElse)
{
   EXPECT_EQ(Keys(), (std::vector<int32_t>{0, 1, 128}));
   EXPECT_EQ(&GetSpecControllerRegistry(), &GetSpecControllerRegistry());

   YoxRuveDodSpec spec{};
   for (int32_t type : {2, -1, 129, 127, INT32_MIN}) {
      spec.specType = type;
      EXPECT_EQ(CreateSpecController(GetSpecControllerRegistry(), type, spec, nullptr, nullptr),
                nullptr)
         << type;
   }
}

TEST(SpecControllerRegistry, KindsNotCarriedYetRefuseOnEveryCall)
{
   YoxRuveDodSpec spec{};
   spec.u.vm.vmSpec = "moref:vm-1";
   /* The machine's specifier has no "=": refused before any server call. */
   struct Case {
      int32_t type;
      const char *message;
   } cases[] = {{0, "Invalid VM MoRef: moref:vm-1"}};
   for (const Case &c : cases) {
      for (int call = 0; call < 2; call++) {
         try {
            CreateSpecController(GetSpecControllerRegistry(), c.type, spec, nullptr, nullptr);
            ADD_FAILURE() << "spec type " << c.type << " made a controller";
         } catch (const KltSdkClient::KltSdkException &e) {
            EXPECT_STREQ(e.what(), c.message) << c.type;
         }
      }
   }
}

/* The first-class-disk kind checks its specifier before it reaches any server. */
TEST(SpecControllerRegistry, FirstClassDiskKindRefusesWithoutConnection)
{
   YoxRuveDodSpec spec{};
   spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
   spec.u.harbexObject = {"fcd-1", "datastore-1", nullptr};
   try {
      CreateSpecController(GetSpecControllerRegistry(), spec.specType, spec, nullptr, nullptr);
      ADD_FAILURE() << "made a controller without connection";
   } catch (const KltSdkClient::KltSdkException &e) {
      EXPECT_STREQ(e.what(), "Invalid spec");
   }
}

/* The fill runs once: an entry put in afterwards is neither overwritten nor dropped. */
TEST(SpecControllerRegistry, IsFilledOnceAndPassesACreatorsExceptionOn)
{
   auto &registry = GetSpecControllerRegistry();
   SpecControllerCreator saved = registry.at(128);
   int calls = 0;
   registry[128] = [&calls](const YoxRuveDodSpec &, KltSdkClient::RpcConnection *,
                            Ferun::MoRef *) -> std::unique_ptr<SpecController> {
      calls++;
      throw std::runtime_error("creator failed");
   };
   YoxRuveDodSpec spec{};
   spec.specType = 128;
   EXPECT_THROW(CreateSpecController(GetSpecControllerRegistry(), 128, spec, nullptr, nullptr),
                std::runtime_error);
   EXPECT_EQ(calls, 1);
   registry[128] = saved;
   EXPECT_EQ(Keys(), (std::vector<int32_t>{0, 1, 128}));
}

} // namespace
