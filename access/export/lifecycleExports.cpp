/*
 * Initialisation and exit.
 */
#include "GrixZylAccess.h"
#include "access/lifecycle.h"

extern "C" {

void GrixZylAccess_Init(uint32_t logLevel, GrixZylAccess_ErrorRecord **error)
{
   GrixZylAccess::InitLibrary(logLevel, error);
}

// ExitLibrary is noexcept and swallows failures, so no exception crosses into the C caller.
void GrixZylAccess_Exit(void)
{
   GrixZylAccess::ExitLibrary();
}

} // extern "C"
