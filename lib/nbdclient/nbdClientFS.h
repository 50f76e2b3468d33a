/*
 * The NBD client over TCP: its error codes and their texts. 0 and NBD_ERR_ASYNC both count as
 * success: an ASYNC call delivers its real result to the caller's completion callback.
 * NBD_ERR_RUVEDOD means the transport had a disk-library error to hand on.
 */
#pragma once

#include <cstdint>

enum NBDErrorCode : uint32_t {
   NBD_ERR_SUCCESS = 0,
   NBD_ERR_GENERIC = 1,
   NBD_ERR_INVALID_INPUT = 2,
   NBD_ERR_INSUFFICIENT_RESOURCES = 3,
   NBD_ERR_SYSTEM_CALL = 4,
   NBD_ERR_MALFORMED_NAME = 5,
   NBD_ERR_HANDSHAKE = 6,
   NBD_ERR_SOCKET_CREATION = 7,
   NBD_ERR_HOSTNAME_LOOKUP = 8,
   NBD_ERR_NETWORK_CONNECT = 9,
   NBD_ERR_SOCKET_IO = 10,
   NBD_ERR_DEVICE_SERVER = 11,
   NBD_ERR_LOST_CONNECTION = 12,
   NBD_ERR_HASHFILE_VOLUME = 13,
   NBD_ERR_HASHFILE_CREATION = 14,
   NBD_ERR_HASHFILE_INIT = 15,
   NBD_ERR_HASHFILE_IO = 16,
   NBD_ERR_WRITE_FAILED = 17,
   NBD_ERR_NOT_IMPLEMENTED = 18,
   NBD_ERR_RUVEDOD = 19,
   NBD_ERR_ASYNC = 20,
   NBD_ERR_SERVER_SHUTDOWN = 21,
   NBD_ERR_COUNT = 22,
};

extern "C" {
/*
 * The localisable message of an NBD code, whose text is the code's name:
 * "@&!*@*@(msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC"; 22 and above
 * "@&!*@*@(msg.nbd.invalid)invalid NBD error code".
 */
const char *NBD_Err2String(uint32_t code);
}
