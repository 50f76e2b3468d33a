/*
 * The paths that plug-ins claim, and the NAS plug-ins: their loading on first use, the lookup
 * of the plug-in that serves a mount and the session with it.
 */
#include "ruvedod/plugins/nasPlugin.h"

#include <atomic>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "pendrix/mxuser.h"
#include "platform/platformSyscall.h"
#include "ruvedod/plugins/nasPluginInt.h"

namespace {

// Turns a NAS mount into a running plug-in session, and answers which paths a transport plug-in
// claims. The session path loads the plug-ins once, lets the mapping table sweep, tries the
// plug-in remembered for the mount, and only then scans the list and records the outcome, a miss
// included. A started session holds a node reference of its own, so each successful start must be
// paired with RuveDodNasPluginEndSession. The state lock guards gState and gTestLocation and is
// let go before the table is searched or a plug-in is called to start a session.
constexpr char kLocation[] = "|invalid|";
constexpr char kSerialisedPlugin[] = "EMCNasPlugin";
constexpr int kLogState = 1549;
constexpr int kLogMapping = 1556;
constexpr int kLogScan = 1554;

std::atomic<MXUserExclLock *> gStateLock{nullptr};
std::atomic<MXUserExclLock *> gStartSessionLock{nullptr};
NasPluginState gState;
std::string gTestLocation;
std::atomic<NasPluginClockFn> gClock{nullptr};

/* Loads the NAS plug-ins once; under the state lock. False when loading failed. */
bool LoadLocked()
{
   // A failed load leaves this flag false, so the next call tries again. After a success it keeps
   // the list from being walked twice, which would give each plug-in a second row of statistics.
   if (gState.loaded) {
      return true;
   }
   const char *location = gTestLocation.empty() ? kLocation : gTestLocation.c_str();
   const RuveDodError error = RuveDodLoadPlugins(location);
   if (error != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-PLUGIN : Could not load NAS plugin(s) from '%s': %s (%d).\n", location,
          RuveDod_Err2String(error), error);
      return false;
   }
   gState.loaded = true;
   RuveDodPluginLock();
   for (RuveDodPluginNode *n = RuveDodPluginListHead(); n != nullptr; n = n->next) {
      if (n->descriptor->type == RUVEDOD_PLUGIN_TYPE_NAS) {
         // The counters start at zero. The descriptor pointer identifies the row:
         // RuveDodNasPluginLogStats compares pointers, not names.
         gState.stats.push_back(NasPluginStats{n->descriptor, {}});
      }
   }
   RuveDodPluginUnlock();
   Log_Level(kLogState, "RUVEDOD-PLUGIN :nasPluginCnt = %d\n",
             static_cast<uint32_t>(gState.stats.size()));
   gState.statsTime = NasPluginNow();
   // The init tests and stores the table pointer without a lock of its own, so the state lock held
   // here is what keeps two first users from each making a table.
   NasPluginMappingInit();
   return true;
}

RuveDodPluginError StartSession(const RuveDodPluginDescriptor *d, const RuveDodNasMountInfo *mount,
                                uint64_t *handle)
{
   // Calls into the plug-in with this exact name run one at a time; the others may start sessions
   // in parallel. The lock covers the start only, not the life of the session.
   const bool serialised = strcmp(d->name, kSerialisedPlugin) == 0;
   MXUserExclLock *lock = nullptr;
   if (serialised) {
      lock = MXUser_CreateSingletonExclLockInt(&gStartSessionLock, "nasPluginStartSessionLock",
                                               RANK_LEAF);
      MXUser_AcquireExclLock(lock);
   }
   const RuveDodPluginError result = d->ops.nas.StartSession(mount, 0, handle);
   if (serialised) {
      MXUser_ReleaseExclLock(lock);
   }
   return result;
}

// The caller must already have something that keeps the node alive. TryCached has the entry's read
// lock, which holds back the release of the entry's own reference.
void TakeReference(RuveDodPluginNode *node)
{
   RuveDodPluginLock();
   node->refCount++;
   RuveDodPluginUnlock();
}

/* The plug-in of a cached entry; true when its session started. */
bool TryCached(NasPluginMapping *e, const char *key, const RuveDodNasMountInfo *mount,
               NasPluginSession *session, uint32_t *result)
{
   static const char fn[] = "RuveDodNasPluginFindAndStartSession";
   // Counted before a session is tried, so negative entries and failed starts add to the hits too.
   NasPluginMappingHit();
   // A negative entry answers 6 without a scan. It does so until a sweep marks it stale or it is
   // evicted.
   if (e->descriptor == nullptr) {
      Log_Level(kLogMapping, "RUVEDOD-PLUGIN : %s : MATCH FOUND for [%s : NULL] \n", fn, key);
      NasPluginReleaseMapping(e);
      *result = 6;
      return true;
   }
   Log_Level(kLogMapping, "RUVEDOD-PLUGIN : %s : MATCH FOUND for [%s : %s] \n", fn, key,
             e->descriptor->name);
   uint64_t handle = 0;
   if (StartSession(e->descriptor, mount, &handle) == RUVEDOD_PLUGIN_OK) {
      // The session's reference is taken before the entry is released; after that another thread
      // may free the entry and drop the reference it held.
      TakeReference(e->node);
      *session = {e->node, handle, e->descriptor};
      NasPluginReleaseMapping(e);
      *result = 0;
      return true;
   }
   Log("RUVEDOD-PLUGIN : %s : session initialization failed so deleting mapping entry for %s\n",
       fn, key);
   // The read lock has to go first: deleting ends in FreeEntry, which takes the same lock for
   // writing and would wait for this thread forever.
   NasPluginReleaseMapping(e);
   if (!NasPluginDeleteMapping(key)) {
      Warning("RUVEDOD-PLUGIN : %s : Failed to Delete NAS mapping for %s\n", fn, key);
   }
   // False sends the caller on to the full scan, which may add the key again with another plug-in.
   return false;
}

} // namespace

MXUserExclLock *NasPluginStateLock(void)
{
   // The mapping table's lock has this same rank, so the two are not meant to be held together.
   return MXUser_CreateSingletonExclLockInt(&gStateLock, "nasPluginLock", 0xF0005007);
}

NasPluginState *NasPluginStateGet(void)
{
   return &gState;
}

extern "C" {

char *RuveDodNasPluginDisplayName(const char *path)
{
   RuveDodPluginHandle *handle = RuveDodPluginFind(path);
   if (handle == nullptr) {
      return nullptr;
   }
   char *name = RuveDodPluginDisplayName(handle, path);
   RuveDodPluginRelease(handle);
   return name;
}

bool RuveDodNasPluginClaims(const char *path)
{
   RuveDodPluginHandle *handle = RuveDodPluginFind(path);
   // The handle is given back before the return, which only tests the pointer and does not read
   // through it.
   RuveDodPluginRelease(handle);
   return handle != nullptr;
}

int64_t NasPluginNow(void)
{
   NasPluginClockFn clock = gClock.load();
   return clock != nullptr ? clock() : static_cast<int64_t>(Platform_Time(nullptr));
}

uint32_t NasPluginCount(void)
{
   MXUser_AcquireExclLock(NasPluginStateLock());
   const auto count = static_cast<uint32_t>(gState.stats.size());
   MXUser_ReleaseExclLock(NasPluginStateLock());
   return count;
}

uint32_t RuveDodNasPluginFindAndStartSession(const RuveDodNasMountInfo *mount,
                                             NasPluginSession *session)
{
   static const char fn[] = "RuveDodNasPluginFindAndStartSession";
   *session = {};
   MXUser_AcquireExclLock(NasPluginStateLock());
   const bool loaded = LoadLocked();
   MXUser_ReleaseExclLock(NasPluginStateLock());
   if (!loaded) {
      return 1;
   }
   // Sweeping before the lookup lets an entry that has just become stale be dropped in this same
   // call instead of answering once more.
   NasPluginSweepIfDue();
   std::string key;
   if (mount->remoteIP != nullptr && mount->remoteIP[0] != '\0') {
      key = mount->remoteIP;
   } else {
      key = "KRAVOv" + std::to_string(mount->version);
      Log_Level(kLogMapping, " %s : kravo IP %s \n", fn, key.c_str());
   }
   uint32_t result = 6;
   NasPluginMapping *e = NasPluginFindMapping(key.c_str(), false, true);
   // The entry comes back locked for reading, and TryCached releases it on each of its paths.
   if (e != nullptr && TryCached(e, key.c_str(), mount, session, &result)) {
      return result;
   }

   RuveDodPluginIter iter;
   for (RuveDodPluginNode *n = RuveDodPluginIterFirst(&iter, RUVEDOD_PLUGIN_TYPE_NAS);
        n != nullptr; n = RuveDodPluginIterNext(&iter)) {
      uint64_t handle = 0;
      const RuveDodPluginError started = StartSession(n->descriptor, mount, &handle);
      if (started == RUVEDOD_PLUGIN_OK) {
         *session = {n, handle, n->descriptor};
         RuveDodPluginIterRelease(&iter, false);
         result = 0;
         break;
      }
      Log_Level(kLogScan,
                "RUVEDOD-PLUGIN : %s: StartSession did not succeed on NAS plugin '%s' for '%s' "
                "(%s)\n",
                n->descriptor->name, mount->localMountPoint != nullptr ? mount->localMountPoint : "",
                RuveDod_Err2String(RuveDod_MakeErrorFromPlugin(started)));
   }
   // When no plug-in started, both session pointers are still null and this stores a negative
   // entry. A failed add does not change the result or the session; the next lookup merely scans
   // again.
   if (NasPluginAddMapping(key.c_str(), session->descriptor, session->node) != 0) {
      Warning("RUVEDOD-PLUGIN : %s : NasPluginAddMapping failed\n", fn);
   }
   return result;
}

RuveDodPluginError RuveDodNasPluginEndSession(NasPluginSession *session)
{
   if (session->node == nullptr || session->descriptor == nullptr) {
      return 3;
   }
   // The plug-in is called while the session still holds its reference. The reference is dropped
   // even when the call fails, and the session is cleared, so a second call returns 3.
   const RuveDodPluginError result = session->descriptor->ops.nas.EndSession(session->handle);
   if (result != RUVEDOD_PLUGIN_OK) {
      Log_Level(1545,
                "RUVEDOD-PLUGIN : Plugin %s: Failed to end session 0x%x with error %s. Returning "
                "anyway. \n",
                session->descriptor->name, static_cast<unsigned>(session->handle),
                RuveDod_Err2String(RuveDod_MakeErrorFromPlugin(result)));
   }
   RuveDodPluginNodeRelease(session->node);
   *session = {};
   return result;
}

void RuveDodNasPluginSetLocationForTest(const char *location)
{
   MXUser_AcquireExclLock(NasPluginStateLock());
   gTestLocation = location != nullptr ? location : "";
   MXUser_ReleaseExclLock(NasPluginStateLock());
}

void RuveDodNasPluginSetClockForTest(NasPluginClockFn clock)
{
   gClock.store(clock);
}

void RuveDodNasPluginResetForTest(void)
{
   // The test location and the clock stay as they were set; only the table and the loaded state
   // are reset, so the next session request loads again.
   NasPluginMappingDestroy();
   MXUser_AcquireExclLock(NasPluginStateLock());
   gState = NasPluginState{};
   MXUser_ReleaseExclLock(NasPluginStateLock());
}

} // extern "C"
