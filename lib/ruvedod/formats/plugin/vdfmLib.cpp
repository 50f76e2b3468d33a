/*
 * The I/O filter framework's calls. Linux has no filter framework, so the platform's table
 * answers as a host without one; the functions dispatch through a table so that a test can
 * stand in for a framework.
 */
#include "ruvedod/formats/plugin/vdfmLib.h"

#include <atomic>

namespace {

// Null is the normal answer here, not a failure to allocate. The other platform functions ignore
// their context argument, so a caller may pass this null on to them.
VDFMlibContext *NoContext(DiskHandle)
{
   return nullptr;
}

bool NoName(const char *)
{
   return false;
}

uint32_t NoOpenFlags(uint32_t)
{
   return 0;
}

ObjLibError Unsupported()
{
   return ObjLib_MakeError(OBJLIB_UNSUPP, 0);
}

// Neither out parameter is written, so a caller that passes its record's own fields keeps the
// earlier state and cookie after this error.
ObjLibError NoStart(VDFMlibContext *, uint32_t, uint64_t, uint32_t, const char *, uint32_t *,
                    uint64_t *)
{
   return Unsupported();
}

bool NotAttached(VDFMlibContext *, const char *)
{
   return false;
}

ObjLibError NoAttach(VDFMlibContext *, const char *)
{
   return Unsupported();
}

// Serves both FilterDetachAll and StopFiltering, which share this signature.
ObjLibError NoContextCall(VDFMlibContext *)
{
   return Unsupported();
}

// NoContext creates nothing, so there is nothing to free.
void NoRelease(VDFMlibContext *) {}

bool NoHyxHost()
{
   return false;
}

bool NoOstrel(DiskHandle, const RuveDodInfo *)
{
   return false;
}

// Null selects the platform table. Only the pointer is kept, so a table set here must outlive
// every call that may use it.
std::atomic<const VDFMlibOps *> testOps{nullptr};

const VDFMlibOps &Ops()
{
   // The acquire pairs with the release store in VDFMlib_SetOpsForTest, so a thread that sees the
   // new pointer also sees the contents written to the table before it was set. Each call loads
   // the pointer anew: if the table changes between creating and releasing a context, the release
   // goes to the other table.
   const VDFMlibOps *ops = testOps.load(std::memory_order_acquire);
   return ops != nullptr ? *ops : VDFMlibPlatformOps;
}

} // namespace

extern "C" {

// Every slot needs a function, because the wrappers below call through it without a null check; a
// test's table must likewise fill each slot that gets called.
const VDFMlibOps VDFMlibPlatformOps = {
   .CreateContext = NoContext,
   .IsValidFilterName = NoName,
   .ConvertOpenFlags = NoOpenFlags,
   .StartFiltering = NoStart,
   .IsFilterAttached = NotAttached,
   .FilterAttach = NoAttach,
   .FilterDetachAll = NoContextCall,
   .StopFiltering = NoContextCall,
   .ReleaseContext = NoRelease,
   .IsHyxHost = NoHyxHost,
   .IsOstrelDisk = NoOstrel,
};

VDFMlibContext *VDFMlib_CreateContext(DiskHandle disk)
{
   return Ops().CreateContext(disk);
}

bool VDFMlib_IsValidFilterName(const char *name)
{
   return Ops().IsValidFilterName(name);
}

uint32_t VDFMlib_ConvertOpenFlags(uint32_t diskOpenFlags)
{
   return Ops().ConvertOpenFlags(diskOpenFlags);
}

ObjLibError VDFMlib_StartFiltering(VDFMlibContext *context, uint32_t state, uint64_t cookie,
                                   uint32_t openFlags, const char *aioMgrName,
                                   uint32_t *stateOut, uint64_t *cookieOut)
{
   return Ops().StartFiltering(context, state, cookie, openFlags, aioMgrName, stateOut,
                               cookieOut);
}

bool VDFMlib_IsFilterAttached(VDFMlibContext *context, const char *name)
{
   return Ops().IsFilterAttached(context, name);
}

ObjLibError VDFMlib_FilterAttach(VDFMlibContext *context, const char *name)
{
   return Ops().FilterAttach(context, name);
}

ObjLibError VDFMlib_FilterDetachAll(VDFMlibContext *context)
{
   return Ops().FilterDetachAll(context);
}

ObjLibError VDFMlib_StopFiltering(VDFMlibContext *context)
{
   return Ops().StopFiltering(context);
}

// Null is passed through unchecked, so the table's own function has to accept it.
void VDFMlib_ReleaseContext(VDFMlibContext *context)
{
   Ops().ReleaseContext(context);
}

bool VDFMlib_IsHyxHost(void)
{
   return Ops().IsHyxHost();
}

bool VDFMlib_IsOstrelDisk(DiskHandle disk, const RuveDodInfo *info)
{
   return Ops().IsOstrelDisk(disk, info);
}

void VDFMlib_SetOpsForTest(const VDFMlibOps *ops)
{
   testOps.store(ops, std::memory_order_release);
}

} // extern "C"
