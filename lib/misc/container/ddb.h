/*
 * DDB: the in-memory metadata database of a disk or object, a small list of text keys each
 * with one text value.
 *
 * The list is kept sorted by key in plain byte order (unsigned bytes, so case matters and "Key"
 * sorts before "key"): keys come out in the same order wherever the list is listed, dumped or
 * written back, and a search stops at the first greater key. Values are plain text; the typed
 * getters parse them on every read. Every change of an existing value is logged.
 *
 * A DDB belongs to the descriptor that holds it; it takes no lock. Allocation failure stops the
 * process. Strings handed out are released with Mem_Free.
 */
#pragma once

#include <cstdint>

struct DDBPair {
   char *key;      /* owned */
   char *value;    /* owned */
   DDBPair *next;
};

struct DDB {
   DDBPair *first; /* NULL when empty */
   uint32_t count;
};

extern "C" {
DDB *DDB_Create(void);
/* Releases every pair, then the list; NULL does nothing. */
void DDB_Destroy(DDB *ddb);

/*
 * Sets key to the value formatted by the project's printf engine (so "%I64u" works). An equal
 * value changes and logs nothing; another value is logged with the old one and replaces it; a
 * new key is inserted in its sorted place without a log line. A format the engine refuses
 * leaves the list unchanged.
 */
void DDB_Set(DDB *ddb, const char *key, const char *fmt, ...);
/* Removes key when present. */
void DDB_Unset(DDB *ddb, const char *key);

/* New copy of the value, or NULL when ddb is NULL or the key is absent. */
char *DDB_Get(const DDB *ddb, const char *key);
/*
 * True when the key exists and its value starts with a number in range (leading white space
 * skipped, anything after the number ignored, as the scan conversions "%d" and "%I64u" read
 * it). *out is written only on success.
 */
bool DDB_GetInt(const DDB *ddb, const char *key, int32_t *out);
bool DDB_GetUint64(const DDB *ddb, const char *key, uint64_t *out);

/*
 * New array of new copies of the keys in list order, ended by a NULL entry (an empty list gives
 * just the NULL); NULL for a NULL ddb. The caller releases the copies and the array.
 */
char **DDB_ListKeys(const DDB *ddb);
/* True when both lists exist and hold the same pairs in the same order. */
bool DDB_Equal(const DDB *a, const DDB *b);
/* Logs "DDB: %20s = '%s'" for every pair, in order. */
void DDB_Dump(const DDB *ddb);
}
