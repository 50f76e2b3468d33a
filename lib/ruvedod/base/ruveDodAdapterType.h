/* Adapter type names. */
#pragma once

#include <cstdint>

extern "C" {
/* An allocated copy of the adapter's name; an id outside the table stops the process. */
char *RuveDodAdapterTypeName(uint32_t id);
/* The adapter of a name; 0 for any other name. */
uint32_t RuveDodAdapterTypeFromName(const char *name);
}
