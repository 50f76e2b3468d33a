/*
 * Maps a spec type to a function that builds its controller, and builds controllers through that
 * map. Create is instantiated once per controller class, which gives the three constructors one
 * common signature that fits the map's value type. CreateSpecController works on the registry it
 * is handed, not necessarily the process-wide one.
 */
#include "controllers/specControllerRegistry.h"

#include <mutex>

#include "controllers/datastoreSpecController.h"
#include "controllers/harbexObjectSpecController.h"
#include "controllers/wyvSpecController.h"

namespace YoxRuveDodCommon::Controller {

namespace {

template <class Controller>
std::unique_ptr<SpecController> Create(const YoxRuveDodSpec &spec,
                                       KltSdkClient::RpcConnection *connection,
                                       Ferun::MoRef *snapshot)
{
   return std::make_unique<Controller>(spec, connection, snapshot);
}

} // namespace

SpecControllerRegistry &GetSpecControllerRegistry()
{
   static SpecControllerRegistry registry;
   static std::once_flag filled;
   std::call_once(filled, [] {
      // try_emplace leaves an existing entry alone, so a repeated fill after a throw keeps what
      // the first one put in.
      registry.try_emplace(YOXRUVEDOD_SPEC_VM, &Create<WyvSpecController>);
      registry.try_emplace(YOXRUVEDOD_SPEC_HARBEX_OBJECT, &Create<HarbexObjectSpecController>);
      registry.try_emplace(YOXRUVEDOD_SPEC_DATASTORE, &Create<DatastoreSpecController>);
   });
   return registry;
}

std::unique_ptr<SpecController> CreateSpecController(const SpecControllerRegistry &registry,
                                                     int32_t specType, const YoxRuveDodSpec &spec,
                                                     KltSdkClient::RpcConnection *connection,
                                                     Ferun::MoRef *snapshot)
{
   // A lookup with find adds no entry for an unknown type.
   auto entry = registry.find(specType);
   if (entry == registry.end()) {
      return nullptr;
   }
   return entry->second(spec, connection, snapshot);
}

} // namespace YoxRuveDodCommon::Controller
