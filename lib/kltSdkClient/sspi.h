/*
 * The security-package interface through which a connection logs in with the current user's
 * own identity (package "Negotiate"): a table of the five operations the login uses, shaped
 * like the system security interface it stands for, reached through a named module's entry
 * point "InitSecurityInterfaceA".
 *
 * Handles are two 64-bit words; both all ones means "no handle". Status values keep the
 * system's numbering: negative is a failure, SEC_E_OK success, and the informational values
 * say whether another round or a completion step is needed.
 *
 * On this platform the module "secur32.dll" is the built-in provider over GSSAPI SPNEGO
 * (sspiGssapi.cpp), which loads "libgssapi_krb5.so.2" on its first use. Tests install a
 * provider of their own with SetSecurityInterfaceForTest.
 */
#pragma once

#include <cstdint>

namespace KltSdkClient::Sspi {

using SecurityStatus = int32_t;

inline constexpr SecurityStatus SEC_E_OK = 0;
inline constexpr SecurityStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SecurityStatus SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SecurityStatus SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SecurityStatus SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300);
inline constexpr SecurityStatus SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
inline constexpr SecurityStatus SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
inline constexpr SecurityStatus SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305);
inline constexpr SecurityStatus SEC_E_TARGET_UNKNOWN = static_cast<int32_t>(0x80090303);
inline constexpr SecurityStatus SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
inline constexpr SecurityStatus SEC_E_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80090321);
inline constexpr SecurityStatus SEC_E_LOGON_DENIED = static_cast<int32_t>(0x8009030C);

/* Credential use of AcquireCredentialsHandleA. */
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
/* Context requirements. */
inline constexpr uint32_t ISC_REQ_DELEGATE = 0x1;
inline constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr uint32_t ISC_REQ_CONNECTION = 0x800;
inline constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;
inline constexpr uint32_t SECBUFFER_TOKEN = 2;
inline constexpr uint32_t SECBUFFER_VERSION = 0;

struct SecHandle {
   uint64_t lower = ~uint64_t{0};
   uint64_t upper = ~uint64_t{0};
};

inline bool IsNoHandle(const SecHandle &handle)
{
   return handle.lower == ~uint64_t{0} || handle.upper == ~uint64_t{0};
}

struct SecBuffer {
   uint32_t cbBuffer;   /* bytes in (or room of) the buffer */
   uint32_t BufferType; /* SECBUFFER_TOKEN */
   void *pvBuffer;
};

struct SecBufferDesc {
   uint32_t ulVersion;
   uint32_t cBuffers;
   SecBuffer *pBuffers;
};

using AcquireCredentialsHandleFn = SecurityStatus (*)(const char *principal, const char *package,
                                                      uint32_t credentialUse, void *logonId,
                                                      void *authData, void *getKeyFn,
                                                      void *getKeyArgument, SecHandle *credential,
                                                      int64_t *expiry);
using InitializeSecurityContextFn = SecurityStatus (*)(SecHandle *credential, SecHandle *context,
                                                       const char *targetName,
                                                       uint32_t contextRequirements,
                                                       uint32_t reserved1, uint32_t dataRepresentation,
                                                       SecBufferDesc *input, uint32_t reserved2,
                                                       SecHandle *newContext, SecBufferDesc *output,
                                                       uint32_t *contextAttributes, int64_t *expiry);
using CompleteAuthTokenFn = SecurityStatus (*)(SecHandle *context, SecBufferDesc *token);
using DeleteSecurityContextFn = SecurityStatus (*)(SecHandle *context);
using FreeCredentialsHandleFn = SecurityStatus (*)(SecHandle *credential);

struct SecurityFunctionTable {
   uint32_t dwVersion;
   AcquireCredentialsHandleFn AcquireCredentialsHandleA;
   InitializeSecurityContextFn InitializeSecurityContextA;
   CompleteAuthTokenFn CompleteAuthToken;
   DeleteSecurityContextFn DeleteSecurityContext;
   FreeCredentialsHandleFn FreeCredentialsHandle;
};

using InitSecurityInterfaceFn = const SecurityFunctionTable *(*)();

/* Module and entry point names that a login loads. */
inline constexpr char kSecurityModule[] = "secur32.dll";
inline constexpr char kSecurityEntryPoint[] = "InitSecurityInterfaceA";
inline constexpr char kNegotiatePackage[] = "Negotiate";

/*
 * The entry point of a security module, as a loader finds a module by name and an export in
 * it: the test provider when one is installed, the built-in GSSAPI provider for
 * kSecurityModule/kSecurityEntryPoint, null for any other name. The module stays loaded.
 */
InitSecurityInterfaceFn LoadSecurityInterface(const char *moduleName, const char *entryPoint);

/* Test hook: the entry point that later loads return; null goes back to the built-in one. */
void SetSecurityInterfaceForTest(InitSecurityInterfaceFn entryPoint);

/* The built-in provider's entry point (sspiGssapi.cpp). */
const SecurityFunctionTable *GssapiInitSecurityInterface();

} // namespace KltSdkClient::Sspi
