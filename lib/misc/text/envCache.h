/*
 * Environment variables as UTF-8 texts that callers may keep.
 *
 * A plain environment read gives a pointer into the environment, which the next change of the
 * variable invalidates. Util_GetEnv instead hands out a copy that the process-wide cache owns:
 * the pointer stays valid for the rest of the process unless later calls for the same name see
 * two further changes of its value (the cache keeps the current and the previous value).
 */
#pragma once

extern "C" {
/* The value of the variable, or NULL when it is not set (or cannot be read as UTF-8). */
const char *Util_GetEnv(const char *name);
}
