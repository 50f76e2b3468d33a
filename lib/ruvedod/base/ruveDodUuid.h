/* Disk UUIDs. */
#pragma once

#include <cstdint>

extern "C" {
/* An allocated UUID text that begins "60 05 D1 7", or NULL without randomness. */
char *RuveDodGenerateDiskUuid(void);
}
