/*
 * Paths that plug-ins claim and how those paths are shown (a registered transport plug-in
 * serves the path's scheme), and the NAS clone offload: a native clone on network storage
 * handed to the NAS plug-in that serves the destination's mount.
 *
 * NAS plug-ins load on first use from a fixed location of this system, "|invalid|", which
 * names no library: on this platform every offload therefore ends in NOTSUPPORTED. Two test
 * hooks set another location and a provider of mount information, so that the session, cache
 * and clone logic can be reached with a NAS plug-in of the tests.
 *
 * Which plug-in serves a mount is cached per key (the mount's remote IP, or "KRAVOv<version>"
 * for a mount without one) in a table of at most 32 entries with least-recently-used eviction;
 * negative entries (no plug-in) expire at the first sweep 1200 s after the previous one. A key
 * longer than an entry holds (39 characters; an IPv6 address can have 45) is never cut: it gets
 * no entry and every lookup for it scans the plug-ins.
 *
 * Lock order: "nasPluginLock" alone; "NasPluginMappingLockH" before an entry's
 * "NasPluginMappingLockE"; pluginListLock last, only for reference counts.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"
#include "ruvedod/plugins/ruveDodPlugin.h"

struct RuveDodProgressRecord;

#define NAS_PLUGIN_KEY_SIZE 40
#define NAS_PLUGIN_MAX_MAPPINGS 32
#define NAS_PLUGIN_STALE_SWEEP_SECONDS 1200
#define NAS_PLUGIN_STATS_SECONDS 3600

/* Clone flags of RuveDodNasPluginClone. */
#define NAS_CLONE_LAZY 0x1
#define NAS_CLONE_RESERVED 0x2
#define NAS_CLONE_DRY_RUN 0x4
#define NAS_CLONE_PASS_ON 0x8

/* Statistics counters, indexes into counters[]. */
enum NasPluginCounter {
   NAS_STAT_RESERVE_OK = 0,
   NAS_STAT_RESERVE_FAILED = 1,
   NAS_STAT_EXTSTATS_OK = 2,
   NAS_STAT_EXTSTATS_FAILED = 3,
   NAS_STAT_LAZY_OK = 4,
   NAS_STAT_FULL_OK = 5,
   NAS_STAT_DRYRUN_OK = 6,
   NAS_STAT_LAZY_FAILED = 7,
   NAS_STAT_FULL_FAILED = 8,
   NAS_STAT_DRYRUN_FAILED = 9,
   NAS_STAT_COUNT = 10,
};

/* A session with the plug-in that serves a mount; all NULL when none does. */
struct NasPluginSession {
   RuveDodPluginNode *node;      /* one reference held */
   uint64_t handle;
   const RuveDodPluginDescriptor *descriptor;
};

struct MXUserRWLock;

struct NasPluginMapping {
   char key[NAS_PLUGIN_KEY_SIZE];
   const RuveDodPluginDescriptor *descriptor; /* NULL: no plug-in serves the key */
   RuveDodPluginNode *node;      /* one reference held while the entry lives */
   NasPluginMapping *prev;
   NasPluginMapping *next;
   MXUserRWLock *lock;           /* "NasPluginMappingLockE", held for reading while used */
   uint8_t stale;
   uint8_t dying;                /* unlinked; its free waits for the readers left */
};

/* Reads the mount of a path into *out (new strings); 0 on success. */
typedef int (*NasPluginMountInfoFn)(const char *path, RuveDodNasMountInfo *out);
/* Seconds on a monotonic scale. */
typedef int64_t (*NasPluginClockFn)(void);

extern "C" {
/* The display form of a path that a plug-in claims (allocated), or NULL when none does. */
char *RuveDodNasPluginDisplayName(const char *path);
/* True when a registered plug-in claims the path (RuveDodPluginFind finds one). */
bool RuveDodNasPluginClaims(const char *path);

/*
 * Clones source into destination through the NAS plug-in of the destination's mount. flags:
 * NAS_CLONE_LAZY, NAS_CLONE_DRY_RUN and NAS_CLONE_PASS_ON; NAS_CLONE_RESERVED must be clear.
 */
RuveDodError RuveDodNasPluginClone(const char *source, const char *destination, uint32_t flags,
                                   RuveDodProgressRecord *progress);
/* 0 found (session filled), 1 NAS plug-ins could not be loaded, 6 no plug-in serves it. */
uint32_t RuveDodNasPluginFindAndStartSession(const RuveDodNasMountInfo *mount,
                                             NasPluginSession *session);
/* 3 for an empty session, else the plug-in's EndSession result; the reference is dropped. */
RuveDodPluginError RuveDodNasPluginEndSession(NasPluginSession *session);
void RuveDodNasPluginLogStats(const RuveDodPluginDescriptor *descriptor, uint32_t primitive,
                              uint32_t flags, bool success);
/* A NAS or plug-in result as the disk library's error. */
RuveDodError RuveDodNasPluginResultToError(uint64_t result);
/* The progress function handed to plug-ins in the clone request. */
uint8_t RuveDodNasPluginProgress(RuveDodNasProgressBlock *block);

/* The mapping table. Made once by NasPluginMappingInit; the count never exceeds 32. */
void NasPluginMappingInit(void);
bool NasPluginMappingExists(void);
/* 0 added, 1 not added (present already, table missing or full, key too long). */
uint32_t NasPluginAddMapping(const char *key, const RuveDodPluginDescriptor *descriptor,
                             RuveDodPluginNode *node);
/*
 * The entry of key, locked for reading (release with NasPluginReleaseMapping), or NULL.
 * lockHeld: the caller holds the mapping lock (a stale entry is then returned as any other);
 * touch: the entry becomes the most recently used.
 */
NasPluginMapping *NasPluginFindMapping(const char *key, bool lockHeld, bool touch);
void NasPluginReleaseMapping(NasPluginMapping *entry);
/* True when an entry was deleted. */
bool NasPluginDeleteMapping(const char *key);
/* Unlinks the least recently used entry, or NULL; under the mapping lock. */
NasPluginMapping *NasPluginRemoveLRUFromHash(void);
/* Marks every negative entry stale; takes the mapping lock. */
void NasPluginMarkStaleMappings(void);
/* Runs the sweep when its time has come. */
void NasPluginSweepIfDue(void);
uint32_t NasPluginMappingCount(void);
uint32_t NasPluginMappingHits(void);
void NasPluginMappingHit(void);
/* Frees every entry and the table (tests, between cases). */
void NasPluginMappingDestroy(void);

int64_t NasPluginNow(void);
/* The NAS plug-ins loaded so far (0 before loading). */
uint32_t NasPluginCount(void);

/* Test hooks: NULL restores the default. */
void RuveDodNasPluginSetLocationForTest(const char *location);
void RuveDodNasPluginSetMountInfoForTest(NasPluginMountInfoFn provider);
void RuveDodNasPluginSetClockForTest(NasPluginClockFn clock);
/* Forgets the loaded state, the statistics and the mappings (tests, between cases). */
void RuveDodNasPluginResetForTest(void);
}
