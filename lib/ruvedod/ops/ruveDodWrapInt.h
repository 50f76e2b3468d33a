/*
 * What the create and clone wrappers share.
 */
#pragma once

#include <cstdint>

struct RuveDodCreateParam;
struct RuveDodCryptoCreateParam;

/*
 * A zeroed block with the fields every create and clone wrapper sets; the strings stay the
 * caller's for the call's length.
 */
void RuveDodWrapFillParam(RuveDodCreateParam *param, uint32_t adapter, uint32_t createType,
                          RuveDodCryptoCreateParam *crypto, const char *path);
/*
 * A zeroed block for a hosted disk: option is the allocation of type 3, the allocate byte of
 * type 8 and the grain of the sparse types. The strings stay the caller's.
 */
void RuveDodWrapFillHostedParam(RuveDodCreateParam *param, uint32_t adapter,
                                uint32_t createType, RuveDodCryptoCreateParam *crypto,
                                const char *path, uint64_t capacity, uint64_t option);
