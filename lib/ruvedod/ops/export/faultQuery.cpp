/*
 * The fault-injection query that the access library requires of the main disk library
 * before it initialises. No fault injection is built into this library, so every fault is off.
 */
#include "ruveDod.h"

extern "C" bool YoxRuveDod_IsFaultEnabled_Func(const char *faultName)
{
   (void)faultName;
   return false;
}
