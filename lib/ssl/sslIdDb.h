/*
 * Certificate thumbprints (SSL IDs) and the process-wide store of the thumbprint expected for
 * each host name.
 *
 * An SSL ID is the raw digest of a certificate together with a digest-type key chosen by its
 * creator; its text form is lower-case hex byte pairs joined by ":" ("ab:cd:0f"). The store maps
 * (host name, digest type) to a thumbprint text. Host names match without regard to ASCII case;
 * the digest type must match exactly. Every operation keys the mapping by SSLIdDb_HostKey of the
 * host name it is given, so a caller that registers "[::1]" (as a user wrote it) and one that
 * looks up the host of the URL it dials meet under one key. A mapping counts its adds against its removes and lapses
 * when an add finds it unrenewed for more than 300 seconds at the old end of the store.
 *
 * The store is reached through a handle, a table of three operations; the in-memory store is the
 * only one. Every store operation runs under the TLS layer's "sslStateLock".
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruveDod.h"

struct SSLId {
   uint8_t *bytes;      /* owned: the raw digest bytes */
   uint64_t length;     /* number of bytes, at least 1 */
   char *text;          /* owned: cached text, NULL until SSLId_ToString first runs */
   uint64_t textSize;   /* size of the cached text including its NUL (3 * length) */
   uint32_t digestType; /* opaque key chosen by the creator */
};

struct SSLIdDb;

typedef bool (*SSLIdDbAddFn)(const SSLIdDb *db, const char *hostName, const SSLId *id);
typedef SSLId *(*SSLIdDbLookupFn)(const SSLIdDb *db, const char *hostName, uint32_t digestType);
typedef void (*SSLIdDbRemoveFn)(const SSLIdDb *db, const char *hostName, uint32_t digestType);

/* A store handle: the table of its operations, each receiving the handle itself. */
struct SSLIdDb {
   SSLIdDbAddFn add;
   SSLIdDbLookupFn lookup;
   SSLIdDbRemoveFn remove;
};

/* Mappings unrenewed for longer than this are dropped by the next add. */
#define SSLIDDB_MAPPING_LIFETIME_US 300000000ull

extern "C" {
/*
 * SSLId_FromString, SSLId_Free, SSLIdDb_GetMemoryDb, SSLIdDb_Add and SSLIdDb_Remove are in
 * ruveDod.h. SSLId_FromString parses colon-separated hex byte values (0 to 255, white space
 * allowed around each group); SSLIdDb_Add and SSLIdDb_Remove key the host by SSLIdDb_HostKey.
 */
/* The lower-case text, made and cached on first call; owned by the id. */
const char *SSLId_ToString(SSLId *id);
/* True when digest type, byte count and bytes are all equal. */
bool SSLId_Equal(const SSLId *a, const SSLId *b);
uint32_t SSLId_GetDigestType(const SSLId *id);

/* Bytes the text needs including its NUL. */
size_t SSLIdTextLength(const SSLId *id);
/* Writes the text into buffer; returns its length without the NUL. Stops when size is short. */
size_t SSLIdCopyText(const SSLId *id, char *buffer, size_t size);
/* Formats length bytes as text; returns its length without the NUL. Stops when size is short. */
size_t SSLIdFormatHexGroups(const uint8_t *bytes, size_t length, char *buffer, size_t size);

/*
 * The key the store files a host name under, as a new string (Mem_Free): a host that starts with
 * "[" loses that character and, when a "]" follows somewhere, everything from the last "]" on,
 * so "[::1]" and "::1" are one host; any other host is kept as it is (letter case included: the
 * store compares without regard to it).
 */
char *SSLIdDb_HostKey(const char *hostName);

/* A new SSL ID for the stored mapping, or NULL; the caller frees it with SSLId_Free. */
SSLId *SSLIdDb_Lookup(const SSLIdDb *db, const char *hostName, uint32_t digestType);
/* Ends a caller's use of the handle. */
void SSLIdDb_Release(const SSLIdDb *db);
}
