/*
 * The user name: see userName.h.
 */
#include "misc/win32/userName.h"

#include <string>

#include "base/utilMem.h"
#include "misc/win32/win32uInternal.h"

extern "C" char *
Util_GetUserName(void)
{
   return Mem_StrdupOrPanic(Win32UUserName().c_str());
}
