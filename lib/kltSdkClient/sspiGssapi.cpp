/*
 * The built-in "Negotiate" security provider: the security-interface table of sspi.h over
 * GSSAPI with the SPNEGO mechanism, using the Kerberos credentials of the current user.
 *
 * libgssapi_krb5.so.2 is loaded by name on the first credential request and kept; a system
 * without it answers every request with SEC_E_SECPKG_NOT_FOUND, which the login logs before
 * it lets the server refuse the empty token. The GSSAPI declarations below are the few this
 * file needs, from the C binding of RFC 2744.
 *
 * Handles: a credentials handle holds the gss_cred_id_t in its lower word; a context handle
 * points at a GssContext (the GSSAPI context and the imported target name). The upper words
 * are 0, so neither handle ever looks like "no handle".
 *
 * The target is the server's host name. GSSAPI names an HTTP service "HTTP@host"; a target
 * that already carries a service ("HTTP@host" or "HTTP/host") keeps it.
 */
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "kltSdkClient/sspi.h"
#include "platform/platformSyscall.h"

namespace KltSdkClient::Sspi {

namespace {

using OM_uint32 = uint32_t;
// Translates the calls of a Negotiate login into GSSAPI calls. A login first acquires a
// credentials handle, then calls InitializeSecurityContext once per round, passing back the
// context handle and the server's token while the status is SEC_I_CONTINUE_NEEDED, and at the end
// deletes the context and frees the credentials. The function table from GetGssapi is shared by
// the whole process; what belongs to one login hangs on its two handles.
struct gss_OID_desc {
   OM_uint32 length;
   void *elements;
};
// The library reads these structures through pointers, so the order and width of their members
// must match its C declarations.
struct gss_OID_set_desc {
   size_t count;
   gss_OID_desc *elements;
};
// For input the memory belongs to the caller. For output the library allocates it, and
// gss_release_buffer must free it.
struct gss_buffer_desc {
   size_t length;
   void *value;
};
using gss_name_t = void *;
using gss_cred_id_t = void *;
using gss_ctx_id_t = void *;

constexpr OM_uint32 GSS_C_DELEG_FLAG = 1;
constexpr OM_uint32 GSS_C_MUTUAL_FLAG = 2;
constexpr OM_uint32 GSS_C_REPLAY_FLAG = 4;
constexpr OM_uint32 GSS_C_SEQUENCE_FLAG = 8;
constexpr OM_uint32 GSS_C_CONF_FLAG = 16;
constexpr OM_uint32 GSS_C_INTEG_FLAG = 32;
// Asks for the longest lifetime the credentials permit.
constexpr OM_uint32 GSS_C_INDEFINITE = 0xffffffffu;
constexpr int GSS_C_INITIATE = 1;
// An informational bit in the low half of the status, so GssError does not take it for a failure.
constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;

bool GssError(OM_uint32 major)
{
   // The upper 16 bits carry errors and the lower 16 carry information: 0x000d0000 is a failure,
   // 0x00000001 is not.
   return (major & 0xffff0000u) != 0;
}

/* 1.3.6.1.5.5.2 and 1.2.840.113554.1.2.1.4 (GSS_C_NT_HOSTBASED_SERVICE). */
unsigned char kSpnegoOidBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
unsigned char kHostBasedOidBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
// The length counts the bytes of the array, which has no terminator. The arrays are not const
// because elements is a plain void pointer.
gss_OID_desc kSpnegoOid = {sizeof kSpnegoOidBytes, kSpnegoOidBytes};
gss_OID_desc kHostBasedOid = {sizeof kHostBasedOidBytes, kHostBasedOidBytes};

// Each signature must match the library's function exactly, since Resolve casts the symbol without
// any check of its type.
struct Gssapi {
   OM_uint32 (*acquireCred)(OM_uint32 *, gss_name_t, OM_uint32, gss_OID_set_desc *, int,
                            gss_cred_id_t *, gss_OID_set_desc **, OM_uint32 *);
   OM_uint32 (*releaseCred)(OM_uint32 *, gss_cred_id_t *);
   OM_uint32 (*importName)(OM_uint32 *, gss_buffer_desc *, gss_OID_desc *, gss_name_t *);
   OM_uint32 (*releaseName)(OM_uint32 *, gss_name_t *);
   OM_uint32 (*initSecContext)(OM_uint32 *, gss_cred_id_t, gss_ctx_id_t *, gss_name_t,
                               gss_OID_desc *, OM_uint32, OM_uint32, void *, gss_buffer_desc *,
                               gss_OID_desc **, gss_buffer_desc *, OM_uint32 *, OM_uint32 *);
   OM_uint32 (*deleteSecContext)(OM_uint32 *, gss_ctx_id_t *, gss_buffer_desc *);
   OM_uint32 (*releaseBuffer)(OM_uint32 *, gss_buffer_desc *);
};

template <class Fn>
bool Resolve(void *module, const char *name, Fn *fn)
{
   *fn = reinterpret_cast<Fn>(Platform_Dlsym(module, name));
   return *fn != nullptr;
}

/* The library's functions, loaded once; null when the library or a function is missing. */
const Gssapi *GetGssapi()
{
   static std::once_flag once;
   static Gssapi api;
   static bool loaded = false;
   // Runs once even with several threads calling. A failed load is remembered too, so later calls
   // return null without trying again.
   std::call_once(once, [] {
      // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL
      // keeps the library's symbols out of other modules' lookups. The handle is not closed, so
      // the pointers stay valid.
      void *module = Platform_Dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
         return;
      }
      // Stops at the first missing function. The table may then be partly filled, but loaded stays
      // false and it is not handed out.
      loaded = Resolve(module, "gss_acquire_cred", &api.acquireCred) &&
               Resolve(module, "gss_release_cred", &api.releaseCred) &&
               Resolve(module, "gss_import_name", &api.importName) &&
               Resolve(module, "gss_release_name", &api.releaseName) &&
               Resolve(module, "gss_init_sec_context", &api.initSecContext) &&
               Resolve(module, "gss_delete_sec_context", &api.deleteSecContext) &&
               Resolve(module, "gss_release_buffer", &api.releaseBuffer);
   });
   return loaded ? &api : nullptr;
}

// Lives from the first round to DeleteSecurityContext. A null context tells the library to start a
// new one, and the target is kept because later rounds must pass the same name.
struct GssContext {
   gss_ctx_id_t context = nullptr;
   gss_name_t target = nullptr;
};

std::string ServiceName(const char *targetName)
{
   std::string target = targetName != nullptr ? targetName : "";
   // Tested before the slash, so a name such as "HTTP/host@REALM" is kept whole.
   if (target.find('@') != std::string::npos) {
      return target;
   }
   size_t slash = target.find('/');
   if (slash != std::string::npos) {
      // Splits at the first slash: "cifs/files" becomes "cifs@files".
      return target.substr(0, slash) + "@" + target.substr(slash + 1);
   }
   return "HTTP@" + target;
}

OM_uint32 GssFlags(uint32_t requirements)
{
   // Mutual authentication and integrity are requested whatever the caller asks. Requirements of
   // 0x814 give 2 + 32 + 4 + 16 = 54; the 0x800 bit has no counterpart here and is dropped.
   OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG;
   if (requirements & ISC_REQ_DELEGATE) {
      flags |= GSS_C_DELEG_FLAG;
   }
   if (requirements & ISC_REQ_REPLAY_DETECT) {
      flags |= GSS_C_REPLAY_FLAG;
   }
   if (requirements & ISC_REQ_SEQUENCE_DETECT) {
      flags |= GSS_C_SEQUENCE_FLAG;
   }
   if (requirements & ISC_REQ_CONFIDENTIALITY) {
      flags |= GSS_C_CONF_FLAG;
   }
   return flags;
}

// Finds the first token buffer, or null. InitializeSecurityContext needs one for output, while a
// missing input buffer just means there is no server token yet.
SecBuffer *TokenBuffer(SecBufferDesc *desc)
{
   if (desc == nullptr) {
      return nullptr;
   }
   for (uint32_t i = 0; i < desc->cBuffers; i++) {
      if (desc->pBuffers[i].BufferType == SECBUFFER_TOKEN) {
         return &desc->pBuffers[i];
      }
   }
   return nullptr;
}

SecurityStatus AcquireCredentialsHandle(const char *principal, const char *package,
                                        uint32_t credentialUse, void *, void *, void *, void *,
                                        SecHandle *credential, int64_t *)
{
   // The package name is compared without regard to case.
   if (package == nullptr || strcasecmp(package, kNegotiatePackage) != 0) {
      return SEC_E_SECPKG_NOT_FOUND;
   }
   // Serves the current user's own outbound login, so a named principal or another credential use
   // is refused.
   if (principal != nullptr || credentialUse != SECPKG_CRED_OUTBOUND || credential == nullptr) {
      return SEC_E_NO_CREDENTIALS;
   }
   const Gssapi *api = GetGssapi();
   if (api == nullptr) {
      return SEC_E_SECPKG_NOT_FOUND;
   }
   gss_OID_set_desc mechs = {1, &kSpnegoOid};
   gss_cred_id_t cred = nullptr;
   OM_uint32 minor = 0;
   // The null name selects the default identity, and the set limits the credentials to SPNEGO. On
   // success the handle owns them until FreeCredentialsHandle.
   OM_uint32 major = api->acquireCred(&minor, nullptr, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                      &cred, nullptr, nullptr);
   if (GssError(major)) {
      return SEC_E_NO_CREDENTIALS;
   }
   credential->lower = reinterpret_cast<uintptr_t>(cred);
   credential->upper = 0;
   return SEC_E_OK;
}

SecurityStatus InitializeSecurityContext(SecHandle *credential, SecHandle *context,
                                         const char *targetName, uint32_t requirements, uint32_t,
                                         uint32_t, SecBufferDesc *input, uint32_t,
                                         SecHandle *newContext, SecBufferDesc *output,
                                         uint32_t *attributes, int64_t *)
{
   const Gssapi *api = GetGssapi();
   if (api == nullptr) {
      return SEC_E_SECPKG_NOT_FOUND;
   }
   SecBuffer *out = TokenBuffer(output);
   if (newContext == nullptr || out == nullptr) {
      return SEC_E_INTERNAL_ERROR;
   }
   gss_cred_id_t cred = nullptr;
   // Without a credentials handle cred stays null, which makes the library use the default
   // credentials.
   if (credential != nullptr && !IsNoHandle(*credential)) {
      cred = reinterpret_cast<gss_cred_id_t>(static_cast<uintptr_t>(credential->lower));
   }

   OM_uint32 minor = 0;
   GssContext *state = nullptr;
   // No context handle marks the first round, the one that creates the state and imports the
   // target name.
   bool fresh = context == nullptr || IsNoHandle(*context);
   if (fresh) {
      state = new GssContext();
      std::string service = ServiceName(targetName);
      gss_buffer_desc name = {service.size(), service.data()};
      if (GssError(api->importName(&minor, &name, &kHostBasedOid, &state->target))) {
         // No name was imported, so the structure is all there is to free.
         delete state;
         return SEC_E_TARGET_UNKNOWN;
      }
   } else {
      // Later rounds take the target from the stored state and ignore targetName.
      state = reinterpret_cast<GssContext *>(static_cast<uintptr_t>(context->lower));
   }

   gss_buffer_desc inToken = {0, nullptr};
   SecBuffer *in = TokenBuffer(input);
   if (in != nullptr) {
      inToken = {in->cbBuffer, in->pvBuffer};
   }
   gss_buffer_desc outToken = {0, nullptr};
   OM_uint32 retFlags = 0;
   // The library creates the context in the state on the first round and updates it in place on
   // later ones.
   OM_uint32 major = api->initSecContext(&minor, cred, &state->context, state->target, &kSpnegoOid,
                                         GssFlags(requirements), 0, nullptr,
                                         in != nullptr ? &inToken : nullptr, nullptr, &outToken,
                                         &retFlags, nullptr);
   SecurityStatus status = SEC_E_OK;
   // A failed call copies no token to the caller, even if the library produced one.
   if (GssError(major)) {
      status = SEC_E_LOGON_DENIED;
   } else if (outToken.length > out->cbBuffer) {
      status = SEC_E_BUFFER_TOO_SMALL;
   } else {
      memcpy(out->pvBuffer, outToken.value, outToken.length);
      // The field goes in as the room of the buffer and comes back as the token's length: 4096
      // bytes of room and a 900-byte token give 900.
      out->cbBuffer = static_cast<uint32_t>(outToken.length);
      // Tests one bit, since the low half may carry other information. The token must be sent to
      // the server in either case if it is not empty.
      status = (major & GSS_S_CONTINUE_NEEDED) != 0 ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
   }
   // The library's copy is released on each path, including the failures.
   if (outToken.value != nullptr) {
      api->releaseBuffer(&minor, &outToken);
   }
   // Failures are negative, while SEC_I_CONTINUE_NEEDED is positive. After a failed first round
   // the caller gets no handle, so the state is freed here; after a failed later round it stays
   // with the caller's handle and still needs DeleteSecurityContext.
   if (status < 0 && fresh) {
      if (state->context != nullptr) {
         api->deleteSecContext(&minor, &state->context, nullptr);
      }
      api->releaseName(&minor, &state->target);
      delete state;
      return status;
   }
   // On later rounds this is the same pointer the context handle already holds, so the two handles
   // name one object and just one of them may be deleted.
   newContext->lower = reinterpret_cast<uintptr_t>(state);
   newContext->upper = 0;
   if (attributes != nullptr) {
      *attributes = requirements;
   }
   return status;
}

/* GSSAPI tokens need no completion step; the login never asks for one of this provider. */
SecurityStatus CompleteAuthToken(SecHandle *, SecBufferDesc *)
{
   return SEC_E_OK;
}

SecurityStatus DeleteSecurityContext(SecHandle *context)
{
   const Gssapi *api = GetGssapi();
   // A second delete through the same handle ends here, because the first one resets it. A copy of
   // the handle is not reset and must not be used again.
   if (context == nullptr || IsNoHandle(*context) || api == nullptr) {
      return SEC_E_INVALID_HANDLE;
   }
   auto *state = reinterpret_cast<GssContext *>(static_cast<uintptr_t>(context->lower));
   OM_uint32 minor = 0;
   // The GSSAPI context and the name belong to the library and must go back through it before the
   // structure that holds them is deleted.
   if (state->context != nullptr) {
      api->deleteSecContext(&minor, &state->context, nullptr);
   }
   if (state->target != nullptr) {
      api->releaseName(&minor, &state->target);
   }
   delete state;
   *context = SecHandle();
   return SEC_E_OK;
}

SecurityStatus FreeCredentialsHandle(SecHandle *credential)
{
   const Gssapi *api = GetGssapi();
   if (credential == nullptr || IsNoHandle(*credential) || api == nullptr) {
      return SEC_E_INVALID_HANDLE;
   }
   auto cred = reinterpret_cast<gss_cred_id_t>(static_cast<uintptr_t>(credential->lower));
   OM_uint32 minor = 0;
   // A lower word of 0 is still a valid handle, with nothing to release.
   if (cred != nullptr) {
      api->releaseCred(&minor, &cred);
   }
   *credential = SecHandle();
   return SEC_E_OK;
}

// The initializers must follow the member order of SecurityFunctionTable. The table is constant
// and lives as long as the program, so callers may keep the pointer.
constexpr SecurityFunctionTable kGssapiTable = {
   .dwVersion = 1,
   .AcquireCredentialsHandleA = &AcquireCredentialsHandle,
   .InitializeSecurityContextA = &InitializeSecurityContext,
   .CompleteAuthToken = &CompleteAuthToken,
   .DeleteSecurityContext = &DeleteSecurityContext,
   .FreeCredentialsHandle = &FreeCredentialsHandle,
};

} // namespace

const SecurityFunctionTable *GssapiInitSecurityInterface()
{
   // Does not load the library, so the table is returned even where it is absent; the calls
   // through the table report that.
   return &kGssapiTable;
}

} // namespace KltSdkClient::Sspi
