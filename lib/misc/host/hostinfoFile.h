/*
 * Reading the small text and table files through which the kernel reports host facts
 * (/proc, /sys, /etc/machine-id).
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/* The value of an environment variable when set and not empty, else fallback. */
const char *HostinfoPathFromEnv(const char *variable, const char *fallback);

/* Removes white space at the end of a NUL-terminated text in place. */
void HostinfoTrimTrailingSpace(char *text);
}
