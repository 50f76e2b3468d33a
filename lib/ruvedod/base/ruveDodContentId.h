#pragma once

#include <cstdint>

extern "C" {
/* A new content ID: the processor's time-stamp counter, its high and low halves XORed. */
uint32_t RuveDodNewContentID(void);
/*
 * The long content ID of cid: 12 random bytes (time-stamp words when the random source fails)
 * and cid, as 32 lower-case hex digits, into out.
 */
void RuveDodGenerateLongContentID(uint32_t cid, char out[33]);
}
