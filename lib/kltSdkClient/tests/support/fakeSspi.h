/*
 * A security provider for the integrated-login tests, installed in place of the system one.
 *
 * Its first token is "fake-initial-token"; a token made with a challenge is
 * "fake-response-to:" followed by the challenge bytes, so the server's record of the tokens
 * shows which challenge each one answered. It counts handles made and released, so tests can
 * check that every attempt cleans up.
 */
#pragma once

#include <string>
#include <vector>

#include "kltSdkClient/sspi.h"

namespace KltSdkClientTest {

struct FakeSspiRecord {
   int credentialsAcquired = 0;
   int credentialsFreed = 0;
   int contextsMade = 0;
   int contextsDeleted = 0;
   std::vector<std::string> targets;    /* target name of every context initialisation */
   std::vector<std::string> challenges; /* challenge bytes of every initialisation given one */
   /* The challenge buffer of the last initialisation as it reads when the token is completed. */
   std::vector<std::string> challengesAtCompletion;
};

struct FakeSspiBehaviour {
   KltSdkClient::Sspi::SecurityStatus acquireStatus = KltSdkClient::Sspi::SEC_E_OK;
   /* Status of every initialisation; a negative one makes no token. */
   KltSdkClient::Sspi::SecurityStatus initializeStatus = KltSdkClient::Sspi::SEC_I_CONTINUE_NEEDED;
};

/* Installs the fake provider with a fresh record for its lifetime. */
class ScopedFakeSspi {
public:
   explicit ScopedFakeSspi(FakeSspiBehaviour behaviour = {});
   ~ScopedFakeSspi();
   ScopedFakeSspi(const ScopedFakeSspi &) = delete;
   ScopedFakeSspi &operator=(const ScopedFakeSspi &) = delete;

   FakeSspiRecord Record() const;
};

inline constexpr char kFakeInitialToken[] = "fake-initial-token";
inline constexpr char kFakeResponsePrefix[] = "fake-response-to:";

} // namespace KltSdkClientTest
