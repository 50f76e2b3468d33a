/*
 * Process identity calls of the environment, expansion and W32Util modules that the platform
 * system-call table does not carry yet: the process id, the effective user and group ids and
 * the supplementary groups. Kept in one place so that each moves to the table by changing one
 * line. None of them fails, except UtilPosixGetgroups as getgroups(2) does.
 */
#pragma once

#include <sys/types.h>

int UtilPosixGetpid(void);
uid_t UtilPosixGeteuid(void);
gid_t UtilPosixGetegid(void);
int UtilPosixGetgroups(int size, gid_t *list);
