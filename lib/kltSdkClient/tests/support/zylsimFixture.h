/*
 * The fixture of the connection tests: one simulator for a whole test suite (reset before
 * each test), its thumbprint registered for 127.0.0.1, the request log read from the test's
 * own start, and small tools: a raw login that yields a session cookie value, thumbprint
 * registration, and waiting for a condition that another thread brings about.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kltSdkClient/rpcConnectionImpl.h"
#include "tools/testsupport/zylsim_process.h"

namespace KltSdkClientTest {

inline constexpr char kLoggerName[] = "zylaccess";
inline constexpr char kAdmin[] = "administrator@zyl.local";
inline constexpr char kAdminPassword[] = "demo-only-Pass1";

/* Adds or replaces the thumbprint of a host in the process-wide store. */
void RegisterThumbprint(const std::string &host, const std::string &thumbprint);
/* Drops every mapping of the host. */
void ForgetThumbprint(const std::string &host);

/* Polls until the condition holds; false after the deadline. */
bool WaitFor(const std::function<bool()> &condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

class ZylsimTest : public ::testing::Test {
protected:
   static void SetUpTestSuite();
   static void TearDownTestSuite();
   void SetUp() override;

   /* Requests since the test began, as operations or "<method> <path>". */
   std::vector<std::string> Ops() const;
   std::vector<GzaTest::ZylsimRequest> Requests() const;
   /* Starts the test's view of the log anew (after setting-up requests). */
   void MarkLog() { mFirstRequest = sim->Requests().size(); }

   /* Connect to the simulator at 127.0.0.1. */
   Pendrix::Ref<KltSdkClient::RpcConnection> Connect(const std::string &cookie = "");
   static KltSdkClient::RpcConnectionImpl &Impl(const Pendrix::Ref<KltSdkClient::RpcConnection> &c)
   {
      return static_cast<KltSdkClient::RpcConnectionImpl &>(*c);
   }

   /* Login state and pending tick, read under the connection's lock. */
   static bool IsLoggedIn(const Pendrix::Ref<KltSdkClient::RpcConnection> &c);
   static bool HasPendingTick(const Pendrix::Ref<KltSdkClient::RpcConnection> &c);

   /* Logs in past the connection code and returns the session cookie value. */
   std::string RawLoginCookie(const std::string &user, const std::string &password);

   static GzaTest::ZylsimProcess *sim;
   size_t mFirstRequest = 0;
};

} // namespace KltSdkClientTest
