/*
 * Bounce buffers of keyed sector I/O, kept for the next request instead of being freed: a
 * fresh buffer of a megabyte costs a mapping and a page fault for every 4 KiB of it, more
 * than deciphering it. The pool holds a few buffers of at most a few megabytes, so its memory
 * is bounded whatever the disk; the buffers hold only cipher text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/* A 4096-aligned buffer of at least size bytes. */
uint8_t *RuveDodBounceGet(size_t size);
/* Gives the buffer of RuveDodBounceGet(size) back: kept for later, or freed. */
void RuveDodBouncePut(uint8_t *buffer, size_t size);
}
