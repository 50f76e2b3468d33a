/*
 * Inside the CRC module: the two paths behind Crc_Update, so that tests and benchmarks can hold
 * one against the other.
 *
 * A "raw" value is the CRC register itself, without the inversions of the public running value:
 * raw = ~crc.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Reflected polynomials. */
constexpr uint32_t CRC_POLY_CRC32 = 0xEDB88320u;
constexpr uint32_t CRC_POLY_CRC32C = 0x82F63B78u;

/* The eight slicing tables of a polynomial, built on first use. */
typedef uint32_t CrcTable[8][256];
const CrcTable &CrcGetTables(bool crc32);

/* Slicing-by-8 over the raw register. */
uint32_t CrcTableUpdateRaw(uint32_t raw, const uint8_t *p, size_t len, const CrcTable &t);

/* The portable path: Crc_Update through the tables alone. */
uint32_t CrcUpdateTable(uint32_t crc, const void *buf, size_t len, bool crc32);

/* x^n modulo the polynomial, in the reflected form of a 32-bit register. */
uint32_t CrcXPowMod(uint64_t n, uint32_t poly);

/* True when this processor has the instructions of the hardware path (SSE4.2 and PCLMULQDQ). */
bool CrcHardwareAvailable(void);

/* The hardware path; only valid when CrcHardwareAvailable() is true. */
uint32_t CrcUpdateHardware(uint32_t crc, const void *buf, size_t len, bool crc32);
