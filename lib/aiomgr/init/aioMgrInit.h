/*
 * Registration of the system's I/O managers, "Simple" then "SanMp".
 *
 * Counted: the first AIOMgr_Init of a series registers both, the last AIOMgr_Exit drops the
 * registry's references. A manager with handles still open lives on until the last of them is
 * closed, and only then runs its Exit.
 */
#pragma once

extern "C" {
void AIOMgr_Init(void);
void AIOMgr_Exit(void);
}
