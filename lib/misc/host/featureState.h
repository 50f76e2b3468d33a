/*
 * The feature-state mark: records, once per process, that the library's feature switches were
 * initialised. The library's initialisation sets it first thing.
 */
#pragma once

extern "C" {
/* Sets the mark; later calls, from any thread, find it set and return at once. */
void FeatureState_Init(void);
/* Whether FeatureState_Init has run. */
bool FeatureState_IsInitialized(void);
}
