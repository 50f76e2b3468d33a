/*
 * Finding the security module by name. There is one real module on this platform, the
 * built-in GSSAPI provider; a test may put its own provider in front of it.
 */
#include <atomic>
#include <cstring>
#include <strings.h>

#include "kltSdkClient/sspi.h"

namespace KltSdkClient::Sspi {

namespace {

std::atomic<InitSecurityInterfaceFn> gTestEntryPoint{nullptr};

} // namespace

InitSecurityInterfaceFn LoadSecurityInterface(const char *moduleName, const char *entryPoint)
{
   if (moduleName == nullptr || entryPoint == nullptr ||
       strcasecmp(moduleName, kSecurityModule) != 0 || strcmp(entryPoint, kSecurityEntryPoint) != 0) {
      return nullptr;
   }
   InitSecurityInterfaceFn test = gTestEntryPoint.load(std::memory_order_acquire);
   return test != nullptr ? test : &GssapiInitSecurityInterface;
}

void SetSecurityInterfaceForTest(InitSecurityInterfaceFn entryPoint)
{
   gTestEntryPoint.store(entryPoint, std::memory_order_release);
}

} // namespace KltSdkClient::Sspi
