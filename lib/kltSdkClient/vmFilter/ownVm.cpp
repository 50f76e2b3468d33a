/*
 * Finding this process's own virtual machine, and machines by reference or BIOS UUID.
 */

#include "base/utilMem.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/vmFilter/ownVm.h"
#include "kltSdkClient/vmFilter/vmFinder.h"
#include "misc/codec/uuid.h"
#include "misc/host/uuidHost.h"

namespace KltSdkClient::Util {

using Pendrix::Ref;

namespace {

/* The machines of a specifier, without a cache, secondaries skipped. */
Search::VmList FindBySpec(const Ref<RpcConnection> &conn, const std::string &spec)
{
   Ref<Search::VmFinder> finder;
   Search::CreateVmFinder(conn, "", finder);
   finder->SetSearchSpec(spec);
   Search::VmList found;
   finder->Find(nullptr, true, found);
   return found;
}

} // namespace

void FindOwnVm(const Ref<RpcConnection> &conn, Ref<Zyl::VirtualMachine> &vm)
{
   vm.reset();
   // The UUID text is a buffer this function has to free, on the throwing path as well as the
   // normal one. Null and empty text are refused alike.
   char *spaced = UUID_GetHostUUID();
   if (spaced == nullptr || spaced[0] == '\0') {
      Mem_Free(spaced);
      throw KltSdkException("Failed to locate virtual machine: Cannot determine BIOS UUID.");
   }
   char canonical[64];
   const char *converted = UUID_SpacedToCanonical(spaced, canonical, sizeof canonical);
   // The result is in the local array and converted is only compared with null, so the source can
   // be freed before the check and does not leak when it throws.
   Mem_Free(spaced);
   if (converted == nullptr) {
      throw KltSdkException("Failed to locate virtual machine: Invalid BIOS UUID.");
   }
   const Ref<Pendrix::Service::Logger> &logger = conn->GetLogger();
   logger->Log(7, "BIOS UUID obtained: %1", canonical);
   // With an empty reference id only the UUID branch runs. Its exception for several machines
   // passes through to the caller.
   FindVmByMoRefOrUuid(conn, "", canonical, vm);
   if (vm) {
      logger->Log(7, "Running in VM: moref:%1", vm->GetMoRef()->GetId());
   } else {
      logger->Log(7, "Could not find virtual machine.");
   }
}

void FindVmByMoRefOrUuid(const Ref<RpcConnection> &conn, const std::string &moRefId,
                         const std::string &biosUuid, Ref<Zyl::VirtualMachine> &vm)
{
   vm.reset();
   if (!moRefId.empty()) {
      Search::VmList found = FindBySpec(conn, "moref:" + moRefId);
      if (found.size() > 1) {
         /* A reference names one object at most. */
         NOT_IMPLEMENTED();
      }
      if (found.size() == 1) {
         vm = found[0];
         // A reference must agree with the UUID when both are given. A missing config or a UUID
         // text that differs in any character, case included, drops the machine, and the search by
         // UUID below then gets its turn.
         if (!biosUuid.empty()) {
            Ref<Zyl::Vm::ConfigInfo> config = vm->GetConfig();
            if (!config || config->GetUuid() != biosUuid) {
               vm.reset();
            }
         }
      }
   }
   if (!vm && !biosUuid.empty()) {
      Search::VmList found = FindBySpec(conn, "uuid:" + biosUuid);
      if (found.size() > 1) {
         throw KltSdkException("Non-unique BIOS UUID!");
      }
      if (found.size() == 1) {
         vm = found[0];
      }
   }
}

void GetOwnVm(const Ref<RpcConnection> &conn, Ref<Zyl::VirtualMachine> &vm)
{
   vm = conn->GetKeptOwnVm();
   if (vm) {
      return;
   }
   Ref<Zyl::VirtualMachine> found;
   FindOwnVm(conn, found);
   // The caller gets what the connection kept, not the local result, so threads that raced end up
   // with the same machine. If the search throws, nothing is kept and vm stays null.
   vm = conn->KeepOwnVm(found);
}

} // namespace KltSdkClient::Util
