/*
 * NFC name tables.
 */
#include "nfclib/nfcNames.h"

namespace {

// Maps numeric codes to constant strings through one bounds-checked lookup, so a value outside a
// table gets the caller's fallback text instead of a read past the end. The tables are indexed by
// value, so their order must follow the numbering: kOpStatus[1] is "nfcOpError".
template <uint32_t N>
const char *
Lookup(const char *const (&names)[N], uint32_t value, const char *other)
{
   return value < N ? names[value] : other;
}

constexpr const char *kAgentTypes[] = {"NFC_QEL_AGENT", "NFC_HOST_AGENT"};
constexpr const char *kSessionTypes[] = {"server", "client", "local"};
constexpr const char *kOpStatus[] = {"nfcOpSuccess", "nfcOpError", "nfcOpUnknown"};

} // namespace

extern "C" const char *
Nfc_AgentTypeName(uint32_t agentType)
{
   return Lookup(kAgentTypes, agentType, "UNKNOWN");
}

extern "C" const char *
Nfc_SessionTypeName(uint32_t sessionType)
{
   return Lookup(kSessionTypes, sessionType, "Unknown type");
}

extern "C" const char *
Nfc_OpStatusName(uint32_t status)
{
   return Lookup(kOpStatus, status, "nfcOpUnknown");
}
