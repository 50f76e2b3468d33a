/*
 * Inside FileIO: what the portable half (fileIO.cpp) asks of the POSIX half (fileIOPosix.cpp).
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"

/* The lock bits of an open resolved: mandatory to 0x200000, "best lock" to advisory. */
uint32_t FileIOResolveLockBits(uint32_t access);

/*
 * One attempt to open pathName for the resolved access flags and the action, share modes
 * included. 0 with the descriptor in *fd, or the Win32 error (also the last error) with
 * nothing left open.
 */
uint32_t FileIOOpenAttempt(const char *pathName, uint32_t access, FileIOAction action, int mode,
                           int *fd);
