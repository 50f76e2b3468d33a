/*
 * Loading of one disk plug-in library and the registration of its plug-ins.
 *
 * Only shared libraries (".so", case-sensitive) are loaded, always by a full path: a bare name
 * would make the dynamic loader search its own directories instead of the configured one.
 */
#include "ruvedod/plugins/ruveDodPlugin.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/win32/win32u.h"
#include "misc/text/err.h"
#include "string/str.h"

namespace {

// Opens one shared library, finds its exported table of plug-in descriptors and puts the
// acceptable ones on the shared plug-in list. RuveDodLoadPluginLibrary does the opening and hands
// the table to RuveDodPluginRegisterAll, which screens names and versions and passes the rest to
// PluginRegister for the entry check, the duplicate check, the plug-in's own init and the push
// onto the list. The list and a library's numPlugins are touched under the plug-in lock. That
// count decides at the end whether the library stays loaded or is closed again.
constexpr char kSuffix[] = ".so";
constexpr int kLogInfo = 1547;
constexpr int kLogError = 1546;
constexpr int kLogRefused = 1544;
constexpr size_t kMessageSize = 1024;

bool HasSuffix(const char *path)
{
   // The length test must come before the subtraction, or a short path would be compared from
   // before its start. "a" has 1 character against 3 and fails at once; "nas.so" is compared from
   // index 3.
   const size_t length = strlen(path);
   const size_t suffix = sizeof kSuffix - 1;
   return length >= suffix && strcmp(path + length - suffix, kSuffix) == 0;
}

/* The required entries of the descriptor's type; INVAL with its line when one is missing. */
RuveDodError CheckEntries(const RuveDodPluginDescriptor *d)
{
   static const char fn[] = "PluginRegister";
   if (d->type == RUVEDOD_PLUGIN_TYPE_NAS) {
      const RuveDodPluginNasOps &nas = d->ops.nas;
      // The chain stops at the first absent entry, so a plug-in lacking both EndSession and
      // ExecPrimitive is told about EndSession alone.
      const char *missing =
         nas.StartSession == nullptr    ? "a StartSession"
         : nas.EndSession == nullptr    ? "an EndSession"
         : nas.ExecPrimitive == nullptr ? "an ExecPrimitive"
         : nas.SupportStatus == nullptr ? "an SupportStatus"
                                        : nullptr;
      if (missing != nullptr) {
         Log_Level(kLogError, "RUVEDOD-PLUGIN : %s: Nas Plugin must provide %s function.\n", fn,
                   missing);
         return RUVEDOD_INVAL;
      }
      return RUVEDOD_SUCCESS;
   }
   if (d->type == RUVEDOD_PLUGIN_TYPE_TRANSPORT || d->type == RUVEDOD_PLUGIN_TYPE_TRANSPORT_2) {
      const RuveDodPluginTransportOps &ops = d->ops.transport;
      const char *missing = ops.Open == nullptr    ? "an Open"
                            : ops.Close == nullptr ? "a Close"
                            : ops.IO == nullptr    ? "an IO"
                                                   : nullptr;
      if (missing != nullptr) {
         Log_Level(kLogError, "RUVEDOD-PLUGIN : %s: Transport Plugin must provide %s function.\n",
                   fn, missing);
         return RUVEDOD_INVAL;
      }
      return RUVEDOD_SUCCESS;
   }
   Log("RUVEDOD-PLUGIN : Warning: Attempted to register plugin of unsupported type!\n");
   return RUVEDOD_INVAL;
}

/* A plug-in's message formatted into the fixed buffer, cut to fit. */
void Format(char (&buffer)[kMessageSize], const char *format, va_list args)
{
   // The buffer comes in by reference to the array, so sizeof gives 1024 and not the size of a
   // pointer. It starts as an empty string, so there is something valid to print even if the
   // formatter writes nothing.
   buffer[0] = '\0';
   (void)Str_FormatBounded(buffer, sizeof buffer, format, args);
}

} // namespace

extern "C" {

void RuveDodPluginLog(const char *format, va_list args)
{
   char buffer[kMessageSize];
   Format(buffer, format, args);
   // The finished text goes through "%s" because it may itself contain percent signs, which would
   // be taken as conversions if it were the format. The warning and panic callbacks do the same.
   Log("%s", buffer);
}

void RuveDodPluginWarning(const char *format, va_list args)
{
   char buffer[kMessageSize];
   Format(buffer, format, args);
   Warning("%s", buffer);
}

void RuveDodPluginPanic(const char *format, va_list args)
{
   char buffer[kMessageSize];
   Format(buffer, format, args);
   Panic("%s", buffer);
}

RuveDodError PluginRegister(RuveDodPluginLibrary *library,
                            const RuveDodPluginDescriptor *descriptor)
{
   // Needs no lock, as it reads nothing but the descriptor. Its type picks which member of ops is
   // examined, so the type must be right before the entries mean anything.
   RuveDodError error = CheckEntries(descriptor);
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }
   RuveDodPluginLock();
   // A duplicate is the same name under the same type; one name may appear once for each type. The
   // name must not be null here, which RuveDodPluginRegisterAll checks beforehand.
   for (RuveDodPluginNode *node = RuveDodPluginListHead(); node != nullptr; node = node->next) {
      if (node->descriptor->type == descriptor->type &&
          strcmp(node->descriptor->name, descriptor->name) == 0) {
         RuveDodPluginUnlock();
         Log_Level(kLogInfo, "RUVEDOD-PLUGIN : Plugin with name %s is already registered.\n",
                   descriptor->name);
         return RUVEDOD_INVAL;
      }
   }
   // init is optional. It runs with the lock still held, so the duplicate check above and the push
   // below form one step, and a plug-in that fails here has not yet been put on the list.
   if (descriptor->init != nullptr) {
      const RuveDodPluginError result =
         descriptor->init(RuveDodPluginLog, RuveDodPluginWarning, RuveDodPluginPanic);
      if (result != RUVEDOD_PLUGIN_OK) {
         RuveDodPluginUnlock();
         error = RuveDod_MakeErrorFromPlugin(result);
         Log_Level(kLogError,
                   "RUVEDOD-PLUGIN : Plugin %s failed to initialize: %s. Not loading plugin.\n",
                   descriptor->name, RuveDod_Err2String(error));
         return error;
      }
   }
   auto *node = static_cast<RuveDodPluginNode *>(Mem_CallocOrPanic(1, sizeof(RuveDodPluginNode)));
   // The node keeps the pointer and not a copy, so the descriptor must outlive the node. For a
   // loaded library this means the module has to stay open while any of its plug-ins are listed.
   node->descriptor = descriptor;
   node->library = library;
   RuveDodPluginListPush(node);
   // A null library is accepted and simply has no count to raise. For a loaded one this count is
   // what keeps RuveDodLoadPluginLibrary from closing the module.
   if (library != nullptr) {
      library->numPlugins++;
   }
   RuveDodPluginUnlock();
   return RUVEDOD_SUCCESS;
}

// Walks an array that ends with a null pointer. A refused entry is logged and the walk goes on,
// and nothing is returned: a caller learns the outcome from numPlugins. The name is tested first
// because the later messages print it.
void RuveDodPluginRegisterAll(RuveDodPluginLibrary *library, const char *libraryName,
                              const RuveDodPluginDescriptor *const *descriptors)
{
   const char *lib = libraryName != nullptr ? libraryName : "(Tarnex internal)";
   for (; *descriptors != nullptr; descriptors++) {
      const RuveDodPluginDescriptor *d = *descriptors;
      if (d->name == nullptr) {
         Log("RUVEDOD-PLUGIN : A plugin in library \"%s\" does not specify a name; not "
             "registering the unnamed plugin.\n",
             lib);
      } else if (d->version != RUVEDOD_PLUGIN_VERSION) {
         Log("RUVEDOD-PLUGIN : Version mismatch: This version of ruvedod only supports plugins "
             "of version %d, but plugin \"%s\" in library \"%s\" is version %d.\n",
             RUVEDOD_PLUGIN_VERSION, d->name, lib, d->version);
      } else if (d->minorVersion < RUVEDOD_PLUGIN_MINOR_VERSION) {
         // The major version must match exactly, the minor one may be newer: if the required minor
         // were 2, a plug-in with 1 would be refused and one with 3 accepted.
         Log_Level(kLogError,
                   "RUVEDOD-PLUGIN : Plugins for this version of RuveDod must be at least "
                   "version %d.%d, but plugin \"%s\" in library \"%s\" is version %d.%d.\n",
                   RUVEDOD_PLUGIN_VERSION, RUVEDOD_PLUGIN_MINOR_VERSION, d->name, lib,
                   RUVEDOD_PLUGIN_VERSION, d->minorVersion);
      } else if (PluginRegister(library, d) == RUVEDOD_SUCCESS) {
         Log_Level(kLogInfo, "RUVEDOD-PLUGIN : Registered plugin \"%s\" from library \"%s\".\n",
                   d->name, lib);
      } else {
         Log_Level(kLogRefused,
                   "RUVEDOD-PLUGIN : Could not register plugin \"%s\" from library \"%s\".\n",
                   d->name, lib);
      }
   }
}

RuveDodError RuveDodLoadPluginLibrary(const char *path)
{
   if (path == nullptr || !HasSuffix(path)) {
      Log("RUVEDOD-PLUGIN : Not loading plugin %s: Not a shared library.\n",
          path != nullptr ? path : "(null)");
      return RUVEDOD_INVAL;
   }
   char *full = File_FullPath(path);
   // When no full path can be made the module stays null and the load fails below, without falling
   // back to the path as given.
   void *module = full != nullptr ? Win32U_LoadLibrary(full) : nullptr;
   Mem_Free(full);
   if (module == nullptr) {
      Log_Level(kLogInfo, "RUVEDOD-PLUGIN : Could not load plugin %s: Cannot open library: %s.\n",
                path, Err_LastErrorString());
      return RUVEDOD_INVAL;
   }
   // The record has to exist before registration, since PluginRegister stores it in the nodes and
   // counts in it.
   auto *library =
      static_cast<RuveDodPluginLibrary *>(Mem_CallocOrPanic(1, sizeof(RuveDodPluginLibrary)));
   library->module = module;
   void *symbol = Win32U_GetProcAddress(module, RUVEDOD_PLUGIN_ENTRY_POINT);
   RuveDodError error = RUVEDOD_SUCCESS;
   if (symbol == nullptr) {
      Log_Level(kLogInfo,
                "RUVEDOD-PLUGIN : Could not find entry point for loadable module \"%s\". Not "
                "registering plugins.\n",
                path);
      error = RUVEDOD_INVAL;
   } else {
      // The symbol is the address of a variable that holds the array pointer, hence the one
      // dereference. A null array registers nothing and is not an error.
      const auto *const *descriptors =
         *static_cast<const RuveDodPluginDescriptor *const *const *>(symbol);
      if (descriptors != nullptr) {
         RuveDodPluginRegisterAll(library, path, descriptors);
      }
   }
   RuveDodPluginLock();
   // Covers a missing entry point, a null array and a table whose plug-ins were all refused: the
   // count is 0 in each case and both module and record are released. Otherwise the listed nodes
   // still point to the record, so it must stay.
   const bool keep = library->numPlugins > 0;
   RuveDodPluginUnlock();
   if (!keep) {
      (void)Win32U_FreeLibrary(module);
      Mem_Free(library);
   }
   return error;
}

} // extern "C"
