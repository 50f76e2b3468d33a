/*
 * The host UUID, read from the firmware or the installed system (see misc/codec/uuid.h for its
 * text forms). Returned strings are heap blocks released with Mem_Free.
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/*
 * New copy of the host UUID text: the firmware's system UUID in spaced form, or, when the
 * firmware tells nothing, the machine id of the installed system as stored. Never NULL.
 *
 * The empty string means that nothing identifies this host. It is not an identity: two hosts
 * that both answer "" are not the same host, and callers that compare host ids must treat an
 * empty one as different from every other, including another empty one.
 */
char *UUID_GetHostUUID(void);
}

/*
 * Where the host UUID is read from on this platform. Each file can be moved with an
 * environment variable (tests point them at fixtures; the firmware files are readable by root
 * only):
 *   GZA_SMBIOS_TABLE     raw SMBIOS structure table   (/sys/firmware/dmi/tables/DMI)
 *   GZA_DMI_ID_DIR       firmware identity texts      (/sys/class/dmi/id), read by the WMI layer
 *   GZA_MACHINE_ID_FILE  machine id of the system     (/etc/machine-id)
 * The volatile cache of the host UUID is the registry value "UUIDHost" (see win32u).
 */
inline constexpr char UUID_SMBIOS_TABLE_ENV[] = "GZA_SMBIOS_TABLE";
inline constexpr char UUID_SMBIOS_TABLE_PATH[] = "/sys/firmware/dmi/tables/DMI";
inline constexpr char UUID_MACHINE_ID_ENV[] = "GZA_MACHINE_ID_FILE";
inline constexpr char UUID_MACHINE_ID_PATH[] = "/etc/machine-id";

extern "C" {
/*
 * Finds the system UUID in a raw SMBIOS structure table of length bytes (the structures
 * themselves, without an entry point): the bytes 8-23 of the first structure of type 1 whose
 * formatted area is at least 24 bytes and lies inside the table, unless all 16 are equal (not
 * set). False when there is none; a malformed table ends the walk.
 */
bool UUIDFindSmbiosSystemUuid(const uint8_t *table, size_t length, uint8_t uuid[16]);

/* Test hook: forgets every cached host identity (host UUID, machine id, first-log marks). */
void UUID_ResetHostUUIDCacheForTest(void);
}
