/*
 * The consistency checkers of hosted sparse extents: one for the current format, one for the
 * legacy one. A check fills the caller's summary and hands out a repair state only when it
 * found something; Repair acts on that state; the free functions release it.
 */
#pragma once

#include "ruvedod/base/ruveDodError.h"

struct SparseExtent;
struct RuveDodCheckSummary;

extern "C" {
RuveDodError SparseChecker_Check(SparseExtent *sparse, bool quick, RuveDodCheckSummary *summary,
                                 void **state);
RuveDodError SparseChecker_Repair(SparseExtent *sparse, void *state);
void SparseChecker_FreeState(void *state);

RuveDodError LegacyChecker_Check(SparseExtent *sparse, RuveDodCheckSummary *summary,
                                 void **state);
RuveDodError LegacyChecker_Repair(SparseExtent *sparse, void *state);
void LegacyChecker_FreeState(void *state);
}
