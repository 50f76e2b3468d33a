/*
 * What a direct client needs to reach a peer: the transport kind, the two handshake secrets and
 * the address. Caller-owned; Nfc_InitSessionParams zeroes it.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcMsg.h"

#define NFC_HOST_NAME_SIZE 256u

enum NfcTransportKind : uint32_t {
   NFC_TRANSPORT_TCP = 0,
   NFC_TRANSPORT_LOCAL = 1,
};

struct NfcClientParams {
   uint32_t transport; /* NfcTransportKind; any other value is unsupported */
   uint8_t sendSecret[NFC_SECRET_SIZE];
   uint8_t expectSecret[NFC_SECRET_SIZE];
   uint16_t port;
   char host[NFC_HOST_NAME_SIZE];
};

extern "C" {
void Nfc_InitSessionParams(NfcClientParams *params);
}
