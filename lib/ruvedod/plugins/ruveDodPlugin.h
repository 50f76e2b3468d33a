/*
 * Disk plug-ins: libraries loaded by name that serve disks of their own kinds (transport
 * plug-ins, reached by "scheme://rest" paths) or offload clones to network storage (NAS
 * plug-ins).
 *
 * Plug-in code only ever comes from RuveDodLoadPlugins, which RuveDod_Init calls with the
 * configured plug-in path (RuveDodSettings.pluginPath) and the NAS offload calls with its fixed
 * location. A disk path from a caller or a descriptor is only looked up among the plug-ins
 * already registered (RuveDodPluginFind): it never names a library to load.
 *
 * The registered list is guarded by one exclusive lock, which also guards every node's
 * reference count; plug-in functions other than init run without it.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"
#include "ruvedod/plugins/ruveDodPluginApi.h"

struct DDB;
struct Descriptor;
struct Extent;

/* One loaded library; it stays loaded while it has registered plug-ins. */
struct RuveDodPluginLibrary {
   uint32_t numPlugins;
   void *module;
};

struct RuveDodPluginNode {
   const RuveDodPluginDescriptor *descriptor;
   uint32_t refCount;
   RuveDodPluginLibrary *library;
   RuveDodPluginNode *next;
};

/* A transport plug-in found for a path. */
struct RuveDodPluginHandle {
   RuveDodPluginNode *node;      /* one reference held */
   char *rest;                   /* the path after "://" */
   RuveDodPluginDisk *disk;      /* once opened */
};

struct RuveDodPluginIter {
   uint32_t type;
   RuveDodPluginNode *node;      /* one reference held while not NULL */
};

extern "C" {
/*
 * Loads the plug-ins of a path: a path that is not a directory is one plug-in and its result
 * is returned; every entry of a directory is loaded in listing order and their failures are
 * not reported. INVAL for NULL; a directory that cannot be listed loads nothing.
 */
RuveDodError RuveDodLoadPlugins(const char *path);
/* Loads one plug-in library (a ".so" file) and registers its plug-ins. */
RuveDodError RuveDodLoadPluginLibrary(const char *path);
/* Registers one descriptor of a loaded library (NULL: this system's own). */
RuveDodError PluginRegister(RuveDodPluginLibrary *library,
                            const RuveDodPluginDescriptor *descriptor);
/* Registers the descriptors an entry point leads to; the library is named in the log lines. */
void RuveDodPluginRegisterAll(RuveDodPluginLibrary *library, const char *libraryName,
                              const RuveDodPluginDescriptor *const *descriptors);

/* The functions handed to a plug-in's init. */
void RuveDodPluginLog(const char *format, va_list args);
void RuveDodPluginWarning(const char *format, va_list args);
[[noreturn]] void RuveDodPluginPanic(const char *format, va_list args);

/* pluginListLock: for callers that change a node's reference count. */
void RuveDodPluginLock(void);
void RuveDodPluginUnlock(void);
/* Creates pluginListLock when it does not exist yet (the library initialisation calls it). */
void RuveDodPluginListInit(void);
/* The newest node first; read only under the lock. */
RuveDodPluginNode *RuveDodPluginListHead(void);
/* Puts a node at the head; under the lock. */
void RuveDodPluginListPush(RuveDodPluginNode *node);
/*
 * Unregisters every plug-in no one refers to and unloads the libraries left without plug-ins
 * (the library exit). Referenced plug-ins stay, with a warning.
 */
void RuveDodPluginUnloadAll(void);

RuveDodPluginNode *RuveDodPluginIterFirst(RuveDodPluginIter *iter, uint32_t type);
RuveDodPluginNode *RuveDodPluginIterNext(RuveDodPluginIter *iter);
void RuveDodPluginIterRelease(RuveDodPluginIter *iter, bool dropReference);
/* Drops a reference taken on a node; takes the lock. */
void RuveDodPluginNodeRelease(RuveDodPluginNode *node);

/* The transport plug-in serving a "scheme://rest" path, or NULL. */
RuveDodPluginHandle *RuveDodPluginFind(const char *path);
/* Closes the handle's disk when it is still open, drops the reference and frees the handle. */
void RuveDodPluginRelease(RuveDodPluginHandle *handle);

/* Opens a plug-in disk into the descriptor record (kind plug-in) and makes its extent. */
RuveDodError RuveDodPluginOpen(Descriptor *desc, uint32_t openFlags, Extent **extent);
/* The plug-in's key names as a new NULL-terminated array of copies, or NULL. */
char **RuveDodPluginListKeys(RuveDodPluginHandle *handle);
/* *value: a new copy, or NULL when the plug-in has none. */
RuveDodError RuveDodPluginGetValue(RuveDodPluginHandle *handle, const char *key, char **value);
RuveDodError RuveDodPluginSetValue(RuveDodPluginHandle *handle, const char *key,
                                   const char *value);
/* Hands the DDB's adapter and geometry to the plug-in, then writes the disk's back. */
RuveDodError RuveDodPluginSetGeometry(RuveDodPluginHandle *handle, DDB *ddb);
/* Writes "adapterType" and the six geometry keys from the disk record (completed first). */
void RuveDodPluginWriteGeometry(RuveDodPluginHandle *handle, DDB *ddb);
/* How a plug-in path is shown (new). */
char *RuveDodPluginDisplayName(RuveDodPluginHandle *handle, const char *path);
}
