/*
 * CRC-32 (polynomial 0xEDB88320, the CRC of zlib and Ethernet) and CRC-32C (0x82F63B78,
 * Castagnoli), both reflected, with the usual inversion before and after.
 *
 * A running value starts at 0 and chains: updating with A and then with B gives the CRC of A
 * followed by B. Build the tables of a polynomial before its first update (Crc32c_InitTables or
 * Crc_BuildTables(true)); after that any number of threads may update at once.
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/* Builds the tables of CRC-32 (crc32 true) or CRC-32C (crc32 false); later calls do nothing. */
void Crc_BuildTables(bool crc32);

/* The CRC of len bytes continuing from crc; a length of 0 returns crc unchanged. */
uint32_t Crc_Update(uint32_t crc, const void *buf, size_t len, bool crc32);

/* Builds the CRC-32C tables once. */
void Crc32c_InitTables(void);

/* Crc_Update with CRC-32C. */
uint32_t Crc32c_Update(uint32_t crc, const void *buf, size_t len);
}
