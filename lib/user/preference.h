/*
 * Preferences: the read-only view of the libraries' tunable settings.
 *
 * The view is a stack of six dictionary layers loaded once per process from the machine-wide
 * and the per-user preference files; a key is answered by the first layer that defines it, and
 * the caller's default answers otherwise. Consulting order:
 *
 *    1 "settings.ini"    machine-wide (the product's directory of the common application data)
 *    2 (empty)
 *    3 "preferences.ini" the user's application data directory; receives default entries
 *    4 "config.ini"      the user's application data directory
 *    5 "config.ini"      machine-wide
 *    6 "config.ini"      machine-wide, the same file loaded a second time
 *
 * "disableUserPreferences" true in the machine-wide "config.ini" keeps the user's files out.
 * The store is never reloaded; Preference_Exit drops it and the next Preference_Init reads the
 * files afresh. Lookups before Preference_Init (or after Preference_Exit) answer the default.
 * Every lookup holds the recursive lock "preferenceLock".
 */
#pragma once

#include <cstdint>

#include "user/dictionary.h"

extern "C" {
/* Makes sure the preference store exists; true. Calling it again does nothing. */
bool Preference_Init(void);

/* Drops the preference store, if any; the next Preference_Init starts afresh. */
void Preference_Exit(void);

bool Preference_GetBool(bool defaultValue, const char *name);
int32_t Preference_GetInt(int32_t defaultValue, const char *name);
/*
 * The text of the preference name as a new string (Mem_Free), or a copy of defaultValue when
 * no layer sets it; NULL when the value or the default is NULL.
 */
char *Preference_GetString(const char *defaultValue, const char *name);
/* True when no layer holds an explicit value for the key (also when there is no store). */
bool Preference_IsUnset(const char *name);

/* The same lookups with the key made from a printf format (cut to 1024 bytes). */
bool Preference_GetBoolFmt(bool defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));
char *Preference_GetStringFmt(const char *defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));
/* True when no layer holds an explicit value for the key. */
bool Preference_IsUnsetFmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * The lookup behind the typed accessors: a pointer to the value of type for name, or
 * defaultValue itself when there is no store. Valid until Preference_Exit.
 */
const void *PreferenceGet(const void *defaultValue, DictionaryValueType type, const char *name);
}
