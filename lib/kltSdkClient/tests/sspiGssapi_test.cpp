/*
 * The built-in GSSAPI provider without Kerberos credentials: every step fails with a status,
 * never a crash, and handle releases of "no handle" are refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kltSdkClient/sspi.h"

namespace {

namespace Sspi = KltSdkClient::Sspi;

// Takes the built-in provider through the calls of a login: load the function table, acquire
// credentials, initialize a context, release both. Each call gets the handles as the failed one
// before left them, so a failure must leave them marked as no handle. A negative status means
// failure.
TEST(SspiGssapi, WithoutCredentialsEveryStepFailsCleanly)
{
   // Both paths do not exist, so neither a ticket nor the Kerberos configuration of the user
   // running the tests can make a step succeed.
   setenv("KRB5CCNAME", "FILE:/nonexistent/gza-no-ccache", 1);
   setenv("KRB5_CONFIG", "/nonexistent/gza-krb5.conf", 1);
   Sspi::InitSecurityInterfaceFn entry =
      Sspi::LoadSecurityInterface(Sspi::kSecurityModule, Sspi::kSecurityEntryPoint);
   ASSERT_NE(entry, nullptr);
   const Sspi::SecurityFunctionTable *table = entry();
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(Sspi::LoadSecurityInterface("other.dll", Sspi::kSecurityEntryPoint), nullptr);
   EXPECT_EQ(Sspi::LoadSecurityInterface(Sspi::kSecurityModule, "Other"), nullptr);

   Sspi::SecHandle credentials;
   int64_t expiry = 0;
   EXPECT_LT(table->AcquireCredentialsHandleA(nullptr, "Kerberos", Sspi::SECPKG_CRED_OUTBOUND,
                                              nullptr, nullptr, nullptr, nullptr, &credentials,
                                              &expiry),
             0);
   Sspi::SecurityStatus acquired = table->AcquireCredentialsHandleA(
      nullptr, Sspi::kNegotiatePackage, Sspi::SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
      nullptr, &credentials, &expiry);
   EXPECT_LT(acquired, 0);
   EXPECT_TRUE(Sspi::IsNoHandle(credentials));

   uint8_t buffer[12000];
   // The size field tells the provider how much room the token buffer has.
   Sspi::SecBuffer out = {sizeof buffer, Sspi::SECBUFFER_TOKEN, buffer};
   Sspi::SecBufferDesc outDesc = {Sspi::SECBUFFER_VERSION, 1, &out};
   Sspi::SecHandle context;
   uint32_t attributes = 0;
   EXPECT_LT(table->InitializeSecurityContextA(&credentials, nullptr, "vc01.example.com", 0x81D, 0,
                                               Sspi::SECURITY_NATIVE_DREP, nullptr, 0, &context,
                                               &outDesc, &attributes, &expiry),
             0);
   EXPECT_TRUE(Sspi::IsNoHandle(context));
   // Neither handle was ever filled, so releasing it must report failure.
   EXPECT_LT(table->DeleteSecurityContext(&context), 0);
   EXPECT_LT(table->FreeCredentialsHandle(&credentials), 0);
   // The environment belongs to the whole process, so later tests would see these paths too.
   unsetenv("KRB5CCNAME");
   unsetenv("KRB5_CONFIG");
}

} // namespace
