/*
 * SkipZ compression (the format is described in nfcCompress.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/*
 * Drops the zero runs of at least 16 bytes, scanning in 8-byte words (a shorter tail counts as
 * data). output must hold inputLength + 8 bytes; data without such a run, or records that would
 * save nothing, give the raw form.
 */
bool NfcFssrvrCompressSkipZ(const uint8_t *input, size_t inputLength, uint8_t *output,
                            size_t outputSize, size_t *outputLength);
}
