/*
 * Host information: the monotonic clocks, processes and modules, and the identity of the
 * machine.
 *
 * Every answer that costs a system query is computed once per process and cached; the caches
 * are published atomically, so any thread may ask at any time.
 *
 * HostinfoGetInterruptTime is the clock that stamps entries with a lifetime (the thumbprint
 * store's 300-second mappings). Tests replace it with a clock of their own so that they can
 * cross such lifetimes without waiting.
 */
#pragma once

#include <cstdint>

extern "C" {
/*
 * Microseconds of a monotonic clock that keeps counting while the machine sleeps
 * (CLOCK_BOOTTIME), or of the test clock when one is set. The first call checks over 20 ms
 * that the clock advances in step with Hostinfo_MonotonicNanos; when it does not, this and
 * every later call answer the coarser CLOCK_MONOTONIC milliseconds times 1000.
 */
uint64_t HostinfoGetInterruptTime(void);

/* Nanoseconds of the monotonic clock (CLOCK_MONOTONIC); never replaced by the test clock. */
uint64_t Hostinfo_MonotonicNanos(void);

/*
 * Test hook: makes HostinfoGetInterruptTime answer with clock() from now on; NULL restores the
 * system clock. Safe to call while other threads read the clock.
 */
typedef uint64_t (*HostinfoInterruptTimeFn)(void);
void Hostinfo_SetInterruptTimeForTest(HostinfoInterruptTimeFn clock);

/*
 * The scale that turns ticks of a counter of the given frequency (ticks per second) into
 * nanoseconds: a 32-bit multiplier in the low half and a 32-bit shift in the high half, so
 * that both change together. A frequency whose scale cannot be represented stops the process
 * with "VERIFY".
 */
uint64_t HostinfoComputeScale(uint64_t frequency);
/* Ticks times the scale's multiplier, shifted right by its shift and rounded. */
uint64_t HostinfoScaleTicks(uint64_t ticks, uint64_t scale);

/* Test hook: forgets the clock scale and the verdict on the interrupt-time clock. */
void Hostinfo_ResetClocksForTest(void);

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

/* Test hook: forgets the cached host-name hash and hardware id. */
void Hostinfo_ResetMachineIDForTest(void);
}

/* The directory of network interfaces, movable for tests with the variable GZA_NET_CLASS_DIR. */
inline constexpr char HOSTINFO_NET_CLASS_DIR_ENV[] = "GZA_NET_CLASS_DIR";
inline constexpr char HOSTINFO_NET_CLASS_DIR_PATH[] = "/sys/class/net";
