/*
 * Preferences: six dictionary layers behind one process-wide pointer.
 *
 * The store is built completely before it is published with a compare-and-swap, so a lookup
 * sees either no store or a whole one; a thread that loses the race to publish frees its own.
 * Once published the layers only grow (default entries in slot 3), so a pointer a lookup
 * hands out stays valid until Preference_Exit, which the library calls once, before anything
 * else, when it initialises.
 *
 * A missing or malformed file never fails the initialisation: its messages are logged and
 * its layer keeps what could be read.
 */
#include "user/preference.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileHooks.h"
#include "file/fileLock.h"
#include "misc/host/hostinfo.h"
#include "misc/host/hostinfoAppData.h"
#include "pendrix/mxuser.h"
#include "string/str.h"

namespace {

const int kNumLayers = 6;
/* Slots, 0-based, in consulting order. */
const int kSlotSettings = 0;
const int kSlotUserPreferences = 2; /* also receives default entries */
const int kSlotUserConfig = 3;
const int kSlotMachineConfig = 4;
const int kSlotMachineConfigAgain = 5;

const MX_Rank kPreferenceLockRank = 0xf0007100;
/* How long the read of the user's preferences waits for writers of the file. */
const uint32_t kUserPreferencesLockWaitMs = 3500;
const size_t kMaxKeySize = 1024;

struct PreferenceStore {
   MXUserRecLock *lock;
   Dictionary *layers[kNumLayers];
   char *paths[kNumLayers]; /* NULL where a layer has no file */
};

std::atomic<PreferenceStore *> preferenceStore{nullptr};

/* Loads one layer; a failure is logged with its reasons and leaves what was read. */
void
LoadLayer(PreferenceStore *store, int slot)
{
   const char *path = store->paths[slot];
   if (path == nullptr) {
      return;
   }
   MsgList msgs = nullptr;
   if (!Dictionary_LoadFile(store->layers[slot], path, &msgs)) {
      MsgList_Log(msgs);
      Log("PREF Optional preferences file not found at %s. Using default values.\n", path);
   }
   MsgList_Free(msgs);
}

/* The user's "preferences.ini", read under a shared lock-file lock when one can be had. */
void
LoadUserPreferences(PreferenceStore *store)
{
   const char *path = store->paths[kSlotUserPreferences];
   if (path == nullptr) {
      return;
   }
   int err = 0;
   FileLockToken *token = FileLock_Lock(path, true, kUserPreferencesLockWaitMs, &err, nullptr);
   LoadLayer(store, kSlotUserPreferences);
   if (token != nullptr) {
      FileLock_Unlock(token, &err, nullptr);
   }
}

PreferenceStore *
PreferencesLoad(bool userPreferencesAllowed)
{
   PreferenceStore *store = static_cast<PreferenceStore *>(Mem_CallocOrPanic(1, sizeof *store));
   store->lock = MXUser_CreateRecLock("preferenceLock", kPreferenceLockRank);
   for (Dictionary *&layer : store->layers) {
      layer = Dictionary_Create();
   }

   store->paths[kSlotMachineConfig] = AppData_GetProductSubdir("config.ini");
   LoadLayer(store, kSlotMachineConfig);

   const bool noDefault = false;
   if (*static_cast<const bool *>(Dictionary_Get(store->layers[kSlotMachineConfig], &noDefault,
                                                 DICT_BOOL, "disableUserPreferences"))) {
      Log("PREF Disabling user preferences because disableUserPreferences is set.\n");
      userPreferencesAllowed = false;
   }

   store->paths[kSlotSettings] = AppData_GetProductSubdir("settings.ini");
   store->paths[kSlotMachineConfigAgain] = AppData_GetProductSubdir("config.ini");
   if (userPreferencesAllowed) {
      store->paths[kSlotUserConfig] = AppData_GetUserSubdir("config.ini");
      store->paths[kSlotUserPreferences] = AppData_GetUserSubdir("preferences.ini");
   }

   LoadLayer(store, kSlotSettings);
   LoadLayer(store, kSlotMachineConfigAgain);
   LoadLayer(store, kSlotUserConfig);
   LoadUserPreferences(store);
   return store;
}

void
PreferencesFree(PreferenceStore *store)
{
   if (store == nullptr) {
      return;
   }
   for (int i = 0; i < kNumLayers; i++) {
      Dictionary_Free(store->layers[i]);
      Mem_Free(store->paths[i]);
   }
   MXUser_DestroyRecLock(store->lock);
   Mem_Free(store);
}

/* The lookup with the store's lock held by the caller; store may be NULL. */
const void *
LookupLocked(PreferenceStore *store, const void *defaultValue, DictionaryValueType type,
             const char *name)
{
   if (store == nullptr) {
      Log("PREF early PreferenceGet(%s), using default\n", name);
      return defaultValue;
   }
   for (Dictionary *layer : store->layers) {
      if (Dictionary_IsDefined(layer, name)) {
         return Dictionary_Get(layer, defaultValue, type, name);
      }
   }
   /* Nobody sets it: the default, entered in slot 3 so that later lookups agree with it. */
   return Dictionary_Get(store->layers[kSlotUserPreferences], defaultValue, type, name);
}

/* Holds "preferenceLock" of the current store, if there is one, for its lifetime. */
class StoreLock {
public:
   StoreLock() : mStore(preferenceStore.load(std::memory_order_acquire))
   {
      if (mStore != nullptr) {
         MXUser_AcquireRecLock(mStore->lock);
      }
   }
   ~StoreLock()
   {
      if (mStore != nullptr) {
         MXUser_ReleaseRecLock(mStore->lock);
      }
   }
   StoreLock(const StoreLock &) = delete;
   StoreLock &operator=(const StoreLock &) = delete;

   PreferenceStore *Store() const { return mStore; }

private:
   PreferenceStore *mStore;
};

bool
GetBool(bool defaultValue, const char *name)
{
   StoreLock held;
   const void *value = LookupLocked(held.Store(), &defaultValue, DICT_BOOL, name);
   /* Read as a byte: an entry typed otherwise by an earlier caller must not be a bad bool. */
   return *static_cast<const uint8_t *>(value) != 0;
}

char *
GetString(const char *defaultValue, const char *name)
{
   StoreLock held;
   const char *value =
      *static_cast<const char *const *>(LookupLocked(held.Store(), &defaultValue, DICT_STRING,
                                                     name));
   return value != nullptr ? Mem_StrdupOrPanic(value) : nullptr;
}

bool
IsUnset(const char *name)
{
   StoreLock held;
   if (held.Store() == nullptr) {
      return true;
   }
   for (Dictionary *layer : held.Store()->layers) {
      if (!Dictionary_IsDefaultOrUnset(layer, name)) {
         return false;
      }
   }
   return true;
}

/* The file library's temporary directories start where the preference says. */
char *TmpDirPreference(void)
{
   return Preference_GetString(nullptr, "tmpDirectory");
}

/* The lock that guards the preferences records the host and process like any lock. */
[[maybe_unused]] const bool gFileHooksInstalled =
   (File_SetTmpDirPreferenceHook(TmpDirPreference), Hostinfo_InstallFileHooks(), true);

} // namespace

extern "C" {

bool
Preference_Init(void)
{
   if (preferenceStore.load(std::memory_order_acquire) != nullptr) {
      return true;
   }
   PreferenceStore *mine = PreferencesLoad(true);
   PreferenceStore *expected = nullptr;
   if (!preferenceStore.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      PreferencesFree(mine);
   }
   return true;
}

void
Preference_Exit(void)
{
   PreferencesFree(preferenceStore.exchange(nullptr, std::memory_order_acq_rel));
}

const void *
PreferenceGet(const void *defaultValue, DictionaryValueType type, const char *name)
{
   StoreLock held;
   return LookupLocked(held.Store(), defaultValue, type, name);
}

bool
Preference_GetBool(bool defaultValue, const char *name)
{
   return GetBool(defaultValue, name);
}

int32_t
Preference_GetInt(int32_t defaultValue, const char *name)
{
   StoreLock held;
   return *static_cast<const int32_t *>(LookupLocked(held.Store(), &defaultValue, DICT_INT32,
                                                     name));
}

char *
Preference_GetString(const char *defaultValue, const char *name)
{
   return GetString(defaultValue, name);
}

bool
Preference_IsUnset(const char *name)
{
   return IsUnset(name);
}

bool
Preference_GetBoolFmt(bool defaultValue, const char *fmt, ...)
{
   char key[kMaxKeySize];
   va_list args;
   va_start(args, fmt);
   Str_FormatBounded(key, sizeof key, fmt, args);
   va_end(args);
   return GetBool(defaultValue, key);
}

char *
Preference_GetStringFmt(const char *defaultValue, const char *fmt, ...)
{
   char key[kMaxKeySize];
   va_list args;
   va_start(args, fmt);
   Str_FormatBounded(key, sizeof key, fmt, args);
   va_end(args);
   return GetString(defaultValue, key);
}

bool
Preference_IsUnsetFmt(const char *fmt, ...)
{
   char key[kMaxKeySize];
   va_list args;
   va_start(args, fmt);
   Str_FormatBounded(key, sizeof key, fmt, args);
   va_end(args);
   return IsUnset(key);
}

} // extern "C"
