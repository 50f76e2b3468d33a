/*
 * NAS clone offload plug-ins: the paths they claim and how those paths are shown.
 */
#pragma once

extern "C" {
/* The display form of a path that a NAS plug-in claims (allocated), or NULL when none does. */
char *RuveDodNasPluginDisplayName(const char *path);
}

extern "C" {
/* True when a NAS plug-in claims the path. */
bool RuveDodNasPluginClaims(const char *path);
}
