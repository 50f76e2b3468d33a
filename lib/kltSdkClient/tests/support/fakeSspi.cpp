/*
 * The fake security provider of fakeSspi.h. Handles carry small counters; state is global
 * because the provider table is a table of plain functions, guarded by one mutex.
 */
#include "fakeSspi.h"

#include <cstring>
#include <mutex>

namespace KltSdkClientTest {

namespace Sspi = KltSdkClient::Sspi;

namespace {

// Plays the security provider for one test at a time: the ScopedFakeSspi constructor clears the
// record, stores the wanted behaviour and installs the function table, and the destructor
// uninstalls it. The client then acquires credentials, initialises a context once per round,
// completes the token if the status asks for it, and releases its handles. Each of these calls
// adds to the shared record, which the test reads as a copy through Record.
std::mutex gMutex;
FakeSspiRecord gRecord;
FakeSspiBehaviour gBehaviour;
// Not reset with the record, so handle values are not reused from one fake to the next.
uint64_t gNextHandle = 1;
const Sspi::SecBuffer *gLastChallenge = nullptr; /* valid until the caller's initialisation ends */

// Succeeds only for outbound credentials of the Negotiate package. Failed calls are not counted,
// so a test can compare credentialsAcquired directly with credentialsFreed.
Sspi::SecurityStatus Acquire(const char *, const char *package, uint32_t credentialUse, void *,
                             void *, void *, void *, Sspi::SecHandle *credential, int64_t *)
{
   std::lock_guard<std::mutex> guard(gMutex);
   // Failure codes have the top bit set and are negative as signed numbers: 0x8009030e reads as
   // -2146893042. The SEC_I_ codes are positive and count as success.
   if (gBehaviour.acquireStatus < 0) {
      return gBehaviour.acquireStatus;
   }
   if (strcmp(package, Sspi::kNegotiatePackage) != 0 || credentialUse != Sspi::SECPKG_CRED_OUTBOUND) {
      return Sspi::SEC_E_SECPKG_NOT_FOUND;
   }
   gRecord.credentialsAcquired++;
   *credential = {gNextHandle++, 0};
   return Sspi::SEC_E_OK;
}

// Records the target and the challenge before it applies the configured status, so failed
// initialisations show in the record too.
Sspi::SecurityStatus Initialize(Sspi::SecHandle *, Sspi::SecHandle *context, const char *target,
                                uint32_t, uint32_t, uint32_t, Sspi::SecBufferDesc *input, uint32_t,
                                Sspi::SecHandle *newContext, Sspi::SecBufferDesc *output,
                                uint32_t *, int64_t *)
{
   std::lock_guard<std::mutex> guard(gMutex);
   gRecord.targets.push_back(target);
   // Forgets the buffer of the round before, which may no longer exist; a round without a
   // challenge then leaves nothing for Complete to read.
   gLastChallenge = nullptr;
   std::string token = kFakeInitialToken;
   if (input != nullptr) {
      const Sspi::SecBuffer &in = input->pBuffers[0];
      std::string challenge(static_cast<const char *>(in.pvBuffer), in.cbBuffer);
      gRecord.challenges.push_back(challenge);
      // Keeps the address, not a copy: Complete has to see what the caller has done to the buffer
      // in the meantime.
      gLastChallenge = &in;
      token = kFakeResponsePrefix + challenge;
   }
   if (gBehaviour.initializeStatus < 0) {
      return gBehaviour.initializeStatus;
   }
   // Only the first round makes a context. Later rounds pass the existing one in and are not
   // counted, so a login of three rounds adds one to contextsMade.
   if (context == nullptr || Sspi::IsNoHandle(*context)) {
      gRecord.contextsMade++;
      *newContext = {gNextHandle++, 0};
   }
   Sspi::SecBuffer &out = output->pBuffers[0];
   // On entry cbBuffer is the room the caller offers, on return the length of the token. The
   // initial token needs 18 bytes; an answer to a 23-byte challenge needs 17 + 23 = 40.
   if (token.size() > out.cbBuffer) {
      return Sspi::SEC_E_BUFFER_TOO_SMALL;
   }
   memcpy(out.pvBuffer, token.data(), token.size());
   out.cbBuffer = static_cast<uint32_t>(token.size());
   return gBehaviour.initializeStatus;
}

Sspi::SecurityStatus Complete(Sspi::SecHandle *, Sspi::SecBufferDesc *)
{
   std::lock_guard<std::mutex> guard(gMutex);
   if (gLastChallenge != nullptr) {
      gRecord.challengesAtCompletion.emplace_back(
         static_cast<const char *>(gLastChallenge->pvBuffer), gLastChallenge->cbBuffer);
      // Cleared after reading, so that a second completion neither adds the same challenge twice
      // nor follows an old pointer.
      gLastChallenge = nullptr;
   }
   return Sspi::SEC_E_OK;
}

// Counts calls without looking at the handle; a test finds a leaked or doubly deleted context by
// comparing the count with contextsMade.
Sspi::SecurityStatus Delete(Sspi::SecHandle *)
{
   std::lock_guard<std::mutex> guard(gMutex);
   gRecord.contextsDeleted++;
   return Sspi::SEC_E_OK;
}

Sspi::SecurityStatus Free(Sspi::SecHandle *)
{
   std::lock_guard<std::mutex> guard(gMutex);
   gRecord.credentialsFreed++;
   return Sspi::SEC_E_OK;
}

constexpr Sspi::SecurityFunctionTable kTable = {
   .dwVersion = 1,
   .AcquireCredentialsHandleA = &Acquire,
   .InitializeSecurityContextA = &Initialize,
   .CompleteAuthToken = &Complete,
   .DeleteSecurityContext = &Delete,
   .FreeCredentialsHandle = &Free,
};

const Sspi::SecurityFunctionTable *FakeInitSecurityInterface()
{
   return &kTable;
}

} // namespace

// The state is reset before the table is installed, so the first call already meets the new
// behaviour. The state is shared, so a second fake made while one is alive would wipe the first
// one's record.
ScopedFakeSspi::ScopedFakeSspi(FakeSspiBehaviour behaviour)
{
   {
      std::lock_guard<std::mutex> guard(gMutex);
      gRecord = {};
      gBehaviour = behaviour;
      gLastChallenge = nullptr;
   }
   Sspi::SetSecurityInterfaceForTest(&FakeInitSecurityInterface);
}

ScopedFakeSspi::~ScopedFakeSspi()
{
   Sspi::SetSecurityInterfaceForTest(nullptr);
}

// Returns a copy taken under the lock; later provider calls do not change it.
FakeSspiRecord ScopedFakeSspi::Record() const
{
   std::lock_guard<std::mutex> guard(gMutex);
   return gRecord;
}

} // namespace KltSdkClientTest
