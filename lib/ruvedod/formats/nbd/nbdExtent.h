/*
 * The NBD extent's own calls besides its table (NbdExtentInterface, extent.h): the client of
 * an open extent, which the link layer uses for the remote disk database, and the translation
 * of client results into disk-library errors.
 */
#pragma once

#include "nbdclient/nbdClientFS.h"
#include "ruvedod/interface/extent.h"

extern "C" {
/* The NBD client of an open NBD extent. */
NBD_Context *NbdExtentGetClient(Extent *extent);
/*
 * A client I/O result as a disk-library error: a disk-library error the transport wrote is
 * passed on (an I/O manager's one also with code 19), else NBD with the code as detail.
 */
RuveDodError translateNbdClientError(uint32_t code, bool read, RuveDodError err);

/*
 * The remote disk database of an NBD disk, which replaces the descriptor's DDB. A failure is
 * NBD with the client's code as detail; over TCP, whose protocol has no database calls, a get
 * and a set answer NOTSUPPORTED without asking the server. A get of a missing key is SUCCESS
 * with a NULL value. The key list is NULL-terminated, or NULL when there is none.
 */
RuveDodError NbdExtentDBGet(NBD_Context *client, const char *key, char **value);
RuveDodError NbdExtentDBSet(NBD_Context *client, const char *key, const char *value);
char **NbdExtentDBKeys(NBD_Context *client);
}

/* True only for a file of this kind (the descriptor layer's recognisers). */
extern "C" {
bool NbdExtentIsNbdName(const char *path);
}
