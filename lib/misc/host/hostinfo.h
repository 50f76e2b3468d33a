/*
 * Host information: processes and modules, and the identity of the machine. The monotonic
 * clocks are in base/hostinfoClock.h.
 *
 * Every answer that costs a system query is computed once per process and cached; the caches
 * are published atomically, so any thread may ask at any time.
 */
#pragma once

#include <cstdint>

extern "C" {
/* Answers of Hostinfo_QueryProcessExistence. */
enum HostinfoProcessExistence {
   HOSTINFO_PROCESS_QUERY_DEAD = 0,
   HOSTINFO_PROCESS_QUERY_ALIVE = 1,
   HOSTINFO_PROCESS_QUERY_UNKNOWN = 2,
};

/*
 * Whether a process of that id exists. A process that has ended but not yet been reaped by
 * its parent (a zombie) does not: it runs no more code and holds nothing.
 */
int Hostinfo_QueryProcessExistence(int pid);

/*
 * The full path of the process's executable as a new string, for which 0 or 1; any other
 * value logs "Hostinfo_GetModulePath: invalid privilege parameter" and answers NULL.
 */
char *Hostinfo_GetModulePath(uint32_t which);

/* The full path of the executable or shared library mapped at the address, or NULL. */
char *Hostinfo_GetModulePathOfAddress(const void *address);

/* The fully qualified host name as a new string, or NULL. */
char *Hostinfo_HostName(void);

/*
 * The machine id: the djb2 hash of the host name (0 without a host name) and the hardware id
 * (0 when there is none), each computed once per process. Either out pointer may be NULL.
 */
void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hardwareId);

/*
 * The hardware id: the 6-byte address of the first network interface (in interface index
 * order) that is not a loopback, has a 6-byte address and whose description (ifalias) is
 * empty or lacks "Tarnex", in the low 6 bytes of *hardwareId, least significant byte first;
 * 0 when no interface qualifies. Returns 0, or an errno value (22) when the interfaces cannot
 * be listed.
 */
int ObtainHardwareID(uint64_t *hardwareId);

/* Installs the identity and process queries above as the file library's host hooks. */
void Hostinfo_InstallFileHooks(void);

/* Test hook: forgets the cached host-name hash and hardware id. */
void Hostinfo_ResetMachineIDForTest(void);
}

/* The directory of network interfaces, movable for tests with the variable GZA_NET_CLASS_DIR. */
inline constexpr char HOSTINFO_NET_CLASS_DIR_ENV[] = "GZA_NET_CLASS_DIR";
inline constexpr char HOSTINFO_NET_CLASS_DIR_PATH[] = "/sys/class/net";
