/*
 * The user name: see userName.h.
 */
#include "misc/userName.h"

#include <string>

#include "misc/utilMem.h"
#include "misc/win32uInternal.h"

extern "C" char *
Util_GetUserName(void)
{
   return Mem_StrdupOrPanic(Win32UUserName().c_str());
}
