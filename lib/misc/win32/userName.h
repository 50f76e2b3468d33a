/*
 * The name of the user the process acts for, as the temporary directories and the "$USER" of
 * expanded paths use it.
 */
#pragma once

extern "C" {
/*
 * The effective user's name as a new string (the caller frees it with Mem_Free): the user
 * database's name, else the decimal user id, so that a user without an entry (a container's
 * numeric user) still gets a name of its own. Never NULL.
 *
 * The name is read once. The Win32-style size query followed by a copy reads the user
 * database twice, and a name that changed between the two reads would not fit the buffer.
 */
char *Util_GetUserName(void);
}
