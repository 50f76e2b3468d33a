/*
 * A completion callback that records how often it ran and with what result, for tests that
 * drive extent I/O directly.
 */
#pragma once

#include "ruvedod/base/ruveDodError.h"

namespace RuveDodTest {

struct IODone {
   int calls = 0;
   RuveDodError error = RUVEDOD_ASYNC;
};

/* A RuveDodIOCallback; clientData is an IODone. */
void RecordIODone(void *clientData, RuveDodError error);

} // namespace RuveDodTest
