/*
 * Small NFC name tables: agent types, session types and operation status values.
 */
#pragma once

#include <cstdint>

enum NfcAgentType : uint32_t {
   NFC_QEL_AGENT = 0,  /* through the management agent ("qela-nfc", "qela-nfcssl") */
   NFC_HOST_AGENT = 1, /* the host's own NFC service */
};

enum NfcOpStatus : uint32_t {
   nfcOpSuccess = 0,
   nfcOpError = 1,
   nfcOpUnknown = 2,
};

extern "C" {
/* "NFC_QEL_AGENT", "NFC_HOST_AGENT", or "UNKNOWN". */
const char *Nfc_AgentTypeName(uint32_t agentType);
/* "server", "client", "local", or "Unknown type". */
const char *Nfc_SessionTypeName(uint32_t sessionType);
/* "nfcOpSuccess", "nfcOpError", "nfcOpUnknown"; any other value "nfcOpUnknown". */
const char *Nfc_OpStatusName(uint32_t status);
}
