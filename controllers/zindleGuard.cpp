/*
 * Switches relocation off or on for a list of machines, fetching the authorization manager first
 * in either case, so a server without one fails before a task is read. Refusing walks the list
 * twice: the first pass only reads tasks, the second disables, so a relocate running on the last
 * machine leaves the earlier ones untouched. Allowing skips both passes and hands over the whole
 * list. No state is kept between calls, and a fault in the second pass does not undo the machines
 * already disabled.
 */
#include "controllers/zindleGuard.h"

#include "ferun/ferunFaults.h"
#include "ferun/stub.h"
#include "kltSdkClient/stubs.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogWarning;

namespace {

constexpr char kFunction[] = "YoxRuveDodCommon::AllowZindleForVMs";
constexpr char kReasonId[] = "Prevent Zindle during backup";

/* The fixed numbers that end the failure lines, as the support staff knows them. */
constexpr int kNoContentLine = 235;
constexpr int kNoAuthorizationManagerLine = 245;
constexpr int kVanishedTaskLine = 278;

using MoRefArray = Ferun::DataArray<Ferun::MoRef>;
using DisabledMethodRequest = Zyl::AuthorizationManager::DisabledMethodRequest;

Ref<Zyl::AuthorizationManager> GetAuthorizationManager(KltSdkClient::RpcConnection &connection)
{
   const Ref<Pendrix::Service::Logger> &logger = connection.GetLogger();
   Ref<Zyl::ServiceContent> content = connection.GetServiceInstance()->RetrieveServiceContent();
   if (!content) {
      logger->Log(kLogWarning, "%1: Cannot get content at %2.\n", kFunction, kNoContentLine);
      throw Zyl::Fault::NotFound::Exception();
   }
   // Stays null when the content names no manager, so a missing reference and a null stub end in
   // the same NotFound below.
   Ref<Zyl::AuthorizationManager> manager;
   if (content->GetAuthorizationManager()) {
      manager = KltSdkClient::Util::MakeStub<Zyl::AuthorizationManager>(
         connection, content->GetAuthorizationManager());
   }
   if (!manager) {
      logger->Log(kLogWarning, "%1: Cannot get authorization manager at %2.\n", kFunction,
                  kNoAuthorizationManagerLine);
      throw Zyl::Fault::NotFound::Exception();
   }
   return manager;
}

/* Refuses when a relocate task runs on the machine; tasks gone meanwhile are skipped. */
void CheckNoRelocateRunning(KltSdkClient::RpcConnection &connection, const Ref<Ferun::MoRef> &vm)
{
   const Ref<Pendrix::Service::Logger> &logger = connection.GetLogger();
   Ref<MoRefArray> tasks =
      KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(connection, vm)->GetRecentTask();
   // A missing task list counts as no task running.
   if (!tasks) {
      return;
   }
   for (const Ref<Ferun::MoRef> &task : *tasks) {
      if (!task) {
         continue;
      }
      Ref<Zyl::TaskInfo> info;
      // Only this one fault is caught; any other leaves the function and ends the check for the
      // remaining machines too.
      try {
         info = KltSdkClient::Util::MakeStub<Zyl::Task>(connection, task)->GetInfo();
      } catch (const Ferun::Fault::ManagedObjectNotFound::Exception &) {
         logger->Log(kLogInfo, "%1: Cannot find the task %2 at %3.\n", kFunction, task->GetId(),
                     kVanishedTaskLine);
         continue;
      }
      // A task without a name never matches, and a relocate in any state but running does not
      // refuse.
      if (info && OptionalTextEquals(info->GetName(), Zyl::VirtualMachine::METHOD_RELOCATE) &&
          info->GetState() == Zyl::TaskInfo::State::running) {
         logger->Log(kLogWarning, "%1: A RelocateVM_Task on %2 is runnning.\n", kFunction,
                     vm->GetId());
         auto fault = Pendrix::MakeRef<Zyl::Fault::TaskInProgress>();
         fault->SetTask(task);
         throw Zyl::Fault::TaskInProgress::Exception(fault);
      }
   }
}

void DisableRelocate(KltSdkClient::RpcConnection &connection, Zyl::AuthorizationManager &manager,
                     const MoRefArray &vms, const std::string &requester)
{
   for (const Ref<Ferun::MoRef> &vm : vms) {
      CheckNoRelocateRunning(connection, vm);
   }
   // One request serves every call below; only the machine array is built anew.
   auto request = Pendrix::MakeRef<DisabledMethodRequest>();
   request->SetMethod(Zyl::VirtualMachine::METHOD_RELOCATE);
   request->SetReasonId(std::string(kReasonId));
   auto requests = Pendrix::MakeRef<Ferun::DataArray<DisabledMethodRequest>>();
   requests->Append(request);

   // Counts the machines that were disabled already. With three machines, two such faults are
   // swallowed and a third makes 3 == 3 and is rethrown; with one machine the first fault is. The
   // count can reach the size only at the last machine, so the rethrow skips none.
   size_t alreadyDisabled = 0;
   for (const Ref<Ferun::MoRef> &vm : vms) {
      // A call per machine confines an already-disabled fault to that machine, and the loop goes
      // on to the next.
      auto one = Pendrix::MakeRef<MoRefArray>();
      one->Append(vm);
      try {
         manager.DisableMethods(one, requests, requester, false);
      } catch (const Zyl::Fault::MethodAlreadyDisabledFault::Exception &) {
         /* Tolerated unless every machine of the list says so. */
         if (++alreadyDisabled == vms.size()) {
            throw;
         }
      }
   }
}

} // namespace

bool OptionalTextEquals(const std::optional<std::string> &optional, const std::string &text)
{
   // An unset optional differs even from an empty text.
   return optional.has_value() && *optional == text;
}

void AllowZindleForVMs(Ref<KltSdkClient::RpcConnection> connection, Ref<MoRefArray> vms,
                       const std::string &requester, bool allow)
{
   Ref<Zyl::AuthorizationManager> manager = GetAuthorizationManager(*connection);
   // A null list becomes an empty one: disabling then does nothing, while enabling still makes its
   // call.
   if (!vms) {
      vms = Pendrix::MakeRef<MoRefArray>();
   }
   if (!allow) {
      DisableRelocate(*connection, *manager, *vms, requester);
      return;
   }
   auto methods = Pendrix::MakeRef<Ferun::DataArray<std::string>>();
   methods->Append(Zyl::VirtualMachine::METHOD_RELOCATE);
   manager->EnableMethods(vms, methods, requester);
}

} // namespace YoxRuveDodCommon
