/*
 * The contract between the disk library and the plug-in libraries it loads: the records both
 * sides read and write, and the functions each hands the other. Plug-in libraries are built
 * apart from the disk library, possibly in C, so every layout here is fixed (pointers 8 bytes
 * wide) and held by a static assertion per offset.
 *
 * A plug-in library exports one data symbol, YoxRuveDodPlugin_EntryPoint, of type
 * `RuveDodPluginDescriptor **`: a pointer to a NULL-terminated array of descriptor pointers.
 * The descriptors belong to the library; the disk library never changes or frees them.
 *
 * Plug-in results are the numbers of the automation-API error table.
 */
#ifndef RUVEDOD_PLUGIN_API_H
#define RUVEDOD_PLUGIN_API_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RUVEDOD_PLUGIN_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define RUVEDOD_PLUGIN_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define RUVEDOD_PLUGIN_ENTRY_POINT "YoxRuveDodPlugin_EntryPoint"
#define RUVEDOD_PLUGIN_VERSION 1
#define RUVEDOD_PLUGIN_MINOR_VERSION 0

/* Descriptor types. */
#define RUVEDOD_PLUGIN_TYPE_TRANSPORT 0
#define RUVEDOD_PLUGIN_TYPE_NAS 1
#define RUVEDOD_PLUGIN_TYPE_TRANSPORT_2 2

/* Plug-in results. */
#define RUVEDOD_PLUGIN_OK 0
#define RUVEDOD_PLUGIN_NOMEM 2
#define RUVEDOD_PLUGIN_NOTSUPPORTED 6
#define RUVEDOD_PLUGIN_BUFFER_TOO_SMALL 24
#define RUVEDOD_PLUGIN_MISALIGNED 16000
#define RUVEDOD_PLUGIN_KEY_NOT_FOUND 16052
#define RUVEDOD_PLUGIN_QUEUED 25000

typedef uint64_t RuveDodPluginError;

/* Open modes handed to a transport plug-in's Open (a sum of these). */
#define RUVEDOD_PLUGIN_MODE_UNBUFFERED 1
#define RUVEDOD_PLUGIN_MODE_TOP_ONLY 2
#define RUVEDOD_PLUGIN_MODE_RDONLY 4

/* Adapter types of a plug-in disk record. */
#define RUVEDOD_PLUGIN_ADAPTER_IDE 1
#define RUVEDOD_PLUGIN_ADAPTER_BUSLOGIC 2
#define RUVEDOD_PLUGIN_ADAPTER_LSILOGIC 3

/* The functions handed to a plug-in's init; panic does not return. */
typedef void (*RuveDodPluginLogFn)(const char *format, va_list args);

typedef struct RuveDodPluginGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
} RuveDodPluginGeometry;

/*
 * The record a transport plug-in's Open returns. The disk library reads these first fields and,
 * for geometry, writes them; the plug-in may keep more behind them.
 */
typedef struct RuveDodPluginDisk {
   uint64_t capacity;            /* sectors */
   uint32_t adapter;             /* RUVEDOD_PLUGIN_ADAPTER_* */
   RuveDodPluginGeometry geometry;
   RuveDodPluginGeometry biosGeometry;
   uint32_t contentID;
   uint16_t virtualHWVersion;    /* 0: none */
} RuveDodPluginDisk;

/* Called once by a plug-in for a request it queued (25000), from any thread. */
typedef void (*RuveDodPluginIODoneFn)(void *completionData, uint32_t result);

/* Entries 0 to 8 of a transport plug-in; the last six may be NULL. */
typedef struct RuveDodPluginTransportOps {
   /* rest: the URL after "://"; mode: RUVEDOD_PLUGIN_MODE_*. */
   RuveDodPluginError (*Open)(const char *rest, uint32_t mode, RuveDodPluginDisk **disk);
   RuveDodPluginError (*Close)(RuveDodPluginDisk *disk);
   RuveDodPluginError (*IO)(RuveDodPluginDisk *disk, uint8_t read, uint64_t startSector,
                            uint64_t numSectors, void *buffer, RuveDodPluginIODoneFn done,
                            void *doneData);
   /* buffer NULL: 24 with *needed set (the NUL counted). */
   RuveDodPluginError (*DisplayName)(const char *rest, char *buffer, size_t size,
                                     size_t *needed);
   uint8_t (*WaitForIO)(RuveDodPluginDisk *disk);
   /* NUL-terminated names followed by an empty name; buffer NULL: 24 with *needed set. */
   RuveDodPluginError (*ListKeys)(RuveDodPluginDisk *disk, char *buffer, size_t size,
                                  size_t *needed);
   RuveDodPluginError (*GetValue)(RuveDodPluginDisk *disk, const char *key, char *buffer,
                                  size_t size, size_t *needed);
   RuveDodPluginError (*SetValue)(RuveDodPluginDisk *disk, const char *key, const char *value);
   RuveDodPluginError (*SetGeometry)(RuveDodPluginDisk *disk, uint32_t adapter,
                                     RuveDodPluginGeometry *geometry,
                                     RuveDodPluginGeometry *biosGeometry);
} RuveDodPluginTransportOps;

/* The mount of a path, as File_GetMountInfo reports it. */
typedef struct RuveDodNasMountInfo {
   char *fsType;
   int32_t version;
   char *remoteIP;
   char *remoteMountPoint;
   char *localMountPoint;
} RuveDodNasMountInfo;

/* Entries 0 to 3 of a NAS plug-in; all required. The rest of the table is not read. */
typedef struct RuveDodPluginNasOps {
   RuveDodPluginError (*StartSession)(const RuveDodNasMountInfo *mount, uint32_t flags,
                                      uint64_t *session);
   RuveDodPluginError (*EndSession)(uint64_t session);
   /* The outcome is the request's result field; the return value is not used. */
   RuveDodPluginError (*ExecPrimitive)(uint64_t session, void *request);
   RuveDodPluginError (*SupportStatus)(uint64_t session, void *status);
   void *unused[5];
} RuveDodPluginNasOps;

typedef struct RuveDodPluginDescriptor {
   uint32_t version;             /* RUVEDOD_PLUGIN_VERSION */
   int32_t minorVersion;         /* 0 or more */
   uint32_t type;                /* RUVEDOD_PLUGIN_TYPE_* */
   uint32_t reserved0;
   const char *name;             /* a transport plug-in's URL scheme */
   RuveDodPluginError (*init)(RuveDodPluginLogFn log, RuveDodPluginLogFn warning,
                              RuveDodPluginLogFn panic);
   void *reserved1;
   union {
      RuveDodPluginTransportOps transport;
      RuveDodPluginNasOps nas;
      void *entries[9];
   } ops;
} RuveDodPluginDescriptor;

/* NAS primitives: the first field of a request. */
#define RUVEDOD_NAS_PRIM_CLONE 0x4E415331u
#define RUVEDOD_NAS_PRIM_RESERVE_SPACE 0x4E415332u
#define RUVEDOD_NAS_PRIM_EXTENDED_STATS 0x4E415333u

struct RuveDodNasProgressBlock;
typedef uint8_t (*RuveDodNasProgressFn)(struct RuveDodNasProgressBlock *block);

typedef struct RuveDodNasProgressWeight {
   void *progress;               /* the disk library's progress record, or NULL */
   uint32_t weight;              /* percent */
} RuveDodNasProgressWeight;

typedef struct RuveDodNasProgressBlock {
   RuveDodNasProgressWeight *weight;
   uint64_t stepBytes;
   uint64_t bytesDone;           /* set by the plug-in */
   RuveDodNasProgressFn progressFn; /* answers 1 to go on */
} RuveDodNasProgressBlock;

typedef struct NasCloneRequest {
   uint32_t primitive;           /* RUVEDOD_NAS_PRIM_CLONE */
   RuveDodNasProgressBlock *progress;
   uint64_t *result;             /* set by the plug-in: 0 or a plug-in result */
   char *sourcePath;
   char *destinationPath;
   uint32_t cloneFlags;
   RuveDodNasMountInfo *sourceMount; /* NULL when source and destination share a mount */
} NasCloneRequest;

RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDescriptor, version) == 0, "version");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDescriptor, minorVersion) == 4, "minorVersion");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDescriptor, type) == 8, "type");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDescriptor, name) == 16, "name");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDescriptor, init) == 24, "init");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDescriptor, ops) == 40, "function table");
RUVEDOD_PLUGIN_ASSERT(sizeof(RuveDodPluginDescriptor) == 40 + 9 * 8, "nine entries");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, Open) == 0, "entry 0");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, Close) == 8, "entry 1");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, IO) == 16, "entry 2");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, DisplayName) == 24, "entry 3");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, WaitForIO) == 32, "entry 4");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, ListKeys) == 40, "entry 5");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, GetValue) == 48, "entry 6");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, SetValue) == 56, "entry 7");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginTransportOps, SetGeometry) == 64, "entry 8");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginNasOps, StartSession) == 0, "entry 0");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginNasOps, EndSession) == 8, "entry 1");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginNasOps, ExecPrimitive) == 16, "entry 2");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginNasOps, SupportStatus) == 24, "entry 3");
RUVEDOD_PLUGIN_ASSERT(sizeof(RuveDodPluginNasOps) == 9 * 8, "nine entries");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDisk, capacity) == 0, "capacity");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDisk, adapter) == 8, "adapter");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDisk, geometry) == 12, "geometry");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDisk, biosGeometry) == 24, "BIOS geometry");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDisk, contentID) == 36, "content ID");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodPluginDisk, virtualHWVersion) == 40, "hardware version");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasMountInfo, fsType) == 0, "fsType");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasMountInfo, version) == 8, "version");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasMountInfo, remoteIP) == 16, "remoteIP");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasMountInfo, remoteMountPoint) == 24, "remote mount");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasMountInfo, localMountPoint) == 32, "local mount");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasProgressWeight, progress) == 0, "record");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasProgressWeight, weight) == 8, "weight");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasProgressBlock, weight) == 0, "weight record");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasProgressBlock, stepBytes) == 8, "step");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasProgressBlock, bytesDone) == 16, "bytes done");
RUVEDOD_PLUGIN_ASSERT(offsetof(RuveDodNasProgressBlock, progressFn) == 24, "function");
RUVEDOD_PLUGIN_ASSERT(offsetof(NasCloneRequest, primitive) == 0, "primitive");
RUVEDOD_PLUGIN_ASSERT(offsetof(NasCloneRequest, progress) == 8, "progress");
RUVEDOD_PLUGIN_ASSERT(offsetof(NasCloneRequest, result) == 16, "result");
RUVEDOD_PLUGIN_ASSERT(offsetof(NasCloneRequest, sourcePath) == 24, "source");
RUVEDOD_PLUGIN_ASSERT(offsetof(NasCloneRequest, destinationPath) == 32, "destination");
RUVEDOD_PLUGIN_ASSERT(offsetof(NasCloneRequest, cloneFlags) == 40, "flags");
RUVEDOD_PLUGIN_ASSERT(offsetof(NasCloneRequest, sourceMount) == 48, "source mount");

#ifdef __cplusplus
}
#endif

#endif /* RUVEDOD_PLUGIN_API_H */
