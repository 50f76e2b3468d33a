/*
 * The NBD client over TCP: the texts of its codes, indexed by code.
 */
#include "nbdclient/nbdClientFS.h"

namespace {

#define NBD_MSG(name) "@&!*@*@(msg.nbd." #name ")" #name

const char *const kMessages[NBD_ERR_COUNT] = {
   NBD_MSG(NBD_ERR_SUCCESS),
   NBD_MSG(NBD_ERR_GENERIC),
   NBD_MSG(NBD_ERR_INVALID_INPUT),
   NBD_MSG(NBD_ERR_INSUFFICIENT_RESOURCES),
   NBD_MSG(NBD_ERR_SYSTEM_CALL),
   NBD_MSG(NBD_ERR_MALFORMED_NAME),
   NBD_MSG(NBD_ERR_HANDSHAKE),
   NBD_MSG(NBD_ERR_SOCKET_CREATION),
   NBD_MSG(NBD_ERR_HOSTNAME_LOOKUP),
   NBD_MSG(NBD_ERR_NETWORK_CONNECT),
   NBD_MSG(NBD_ERR_SOCKET_IO),
   NBD_MSG(NBD_ERR_DEVICE_SERVER),
   NBD_MSG(NBD_ERR_LOST_CONNECTION),
   NBD_MSG(NBD_ERR_HASHFILE_VOLUME),
   NBD_MSG(NBD_ERR_HASHFILE_CREATION),
   NBD_MSG(NBD_ERR_HASHFILE_INIT),
   NBD_MSG(NBD_ERR_HASHFILE_IO),
   NBD_MSG(NBD_ERR_WRITE_FAILED),
   NBD_MSG(NBD_ERR_NOT_IMPLEMENTED),
   NBD_MSG(NBD_ERR_RUVEDOD),
   NBD_MSG(NBD_ERR_ASYNC),
   NBD_MSG(NBD_ERR_SERVER_SHUTDOWN),
};

#undef NBD_MSG

} // namespace

extern "C" const char *NBD_Err2String(uint32_t code) {
   return code < NBD_ERR_COUNT ? kMessages[code] : "@&!*@*@(msg.nbd.invalid)invalid NBD error code";
}
