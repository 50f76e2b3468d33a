/*
 * Preferences: the read-only view of the libraries' tunable settings.
 */
#pragma once

extern "C" {
/* Makes sure the preference store exists; true. Calling it again does nothing. */
bool Preference_Init(void);

/*
 * The text of the preference name as a new string (Mem_Free), or a copy of defaultValue when
 * no layer sets it; NULL when the value or the default is NULL.
 */
char *Preference_GetString(const char *defaultValue, const char *name);

/* The same lookups with the key made from a printf format (cut to 1024 bytes). */
bool Preference_GetBoolFmt(bool defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));
char *Preference_GetStringFmt(const char *defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));
/* True when no layer holds an explicit value for the key. */
bool Preference_IsUnsetFmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}
