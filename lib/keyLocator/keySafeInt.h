/*
 * Shared by the key safe and the user key ring.
 */
#pragma once

#include "keyLocator/keyLocatorInt.h"
#include "keyLocator/keySafe.h"

/* Follows locator with the pass phrase as the answer to its callback. */
KeyLocatorError KeySafeFollowWithPassphrase(KeyLocatorState *state, const KeyLocator *locator,
                                            const char *passPhrase, CryptoKey **key);
/* A zero-terminated copy of a pass-phrase entry's pass phrase: 0, 2, or 1. */
KeySafeError KeySafeUserRingEntryGetPassphrase(const KeySafeUserRingEntry *entry,
                                               char **passPhrase);
