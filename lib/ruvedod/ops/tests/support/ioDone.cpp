/*
 * Counts completions; a later one overwrites the error kept before.
 */
#include "ioDone.h"

namespace RuveDodTest {

void RecordIODone(void *clientData, RuveDodError error)
{
   IODone *done = static_cast<IODone *>(clientData);
   done->calls++;
   done->error = error;
}

} // namespace RuveDodTest
