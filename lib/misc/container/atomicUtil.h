/*
 * Atomic arithmetic on plain 32-bit values shared between threads.
 */
#pragma once

#include <cstdint>

extern "C" {
/* Adds addend to *value atomically (sequentially consistent); returns the new value. */
uint32_t Atomic_AddAndFetch32(uint32_t *value, uint32_t addend);
}
