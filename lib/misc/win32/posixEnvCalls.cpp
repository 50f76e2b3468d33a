/*
 * Passes identity queries straight to libc; a failing getgroups still returns -1 and sets errno.
 */
#include "misc/win32/posixEnvCalls.h"

#include <unistd.h>

int
UtilPosixGetpid(void)
{
   return static_cast<int>(getpid());
}

uid_t
UtilPosixGeteuid(void)
{
   return geteuid();
}

gid_t
UtilPosixGetegid(void)
{
   return getegid();
}

int
UtilPosixGetgroups(int size, gid_t *list)
{
   return getgroups(size, list);
}
