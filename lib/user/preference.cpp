/*
 * Preferences. No preference files are loaded yet: the store is empty, every key is unset and
 * answers its default.
 */
#include "user/preference.h"

#include "misc/utilMem.h"

extern "C" bool
Preference_Init(void)
{
   return true;
}

extern "C" char *
Preference_GetString(const char *defaultValue, const char *name)
{
   (void)name;
   return Mem_StrdupOrPanic(defaultValue);
}

extern "C" bool
Preference_GetBoolFmt(bool defaultValue, const char *fmt, ...)
{
   (void)fmt;
   return defaultValue;
}

extern "C" char *
Preference_GetStringFmt(const char *defaultValue, const char *fmt, ...)
{
   (void)fmt;
   return Mem_StrdupOrPanic(defaultValue);
}

extern "C" bool
Preference_IsUnsetFmt(const char *fmt, ...)
{
   (void)fmt;
   return true;
}
