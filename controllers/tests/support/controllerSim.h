/*
 * The controllers' tests against the management-server simulator: a simulator on an inventory
 * (the bundled demo one unless a test gives its own), a logged-in connection to it, and the
 * request log from a mark on, so that a test counts exactly the server calls of the code it
 * runs.
 *
 *    ControllerTest (a fixture): one simulator on the demo inventory for the suite, reset and
 *    logged into afresh for each test (conn), the log marked after the login. A suite on an
 *    inventory of its own derives and makes sim in its own SetUpTestSuite.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"
#include "tools/testsupport/zylsim_process.h"

namespace ControllerTest {

inline constexpr char kAdmin[] = "administrator@zyl.local";
inline constexpr char kAdminPassword[] = "demo-only-Pass1";

/* The text of the KltSdkClient::KltSdkException the call raises; "no exception" when none. */
inline std::string RefusalOf(const std::function<void()> &call)
{
   try {
      call();
   } catch (const KltSdkClient::KltSdkException &e) {
      return e.what();
   }
   return "no exception";
}

/* Sets a logger's level for its lifetime. */
class LogLevelScope {
public:
   LogLevelScope(const Pendrix::Ref<Pendrix::Service::Logger> &logger, int32_t level)
      : mLogger(logger), mSaved(logger->GetLevel())
   {
      mLogger->SetLevel(level);
   }
   ~LogLevelScope() { mLogger->SetLevel(mSaved); }
   LogLevelScope(const LogLevelScope &) = delete;
   LogLevelScope &operator=(const LogLevelScope &) = delete;

private:
   Pendrix::Ref<Pendrix::Service::Logger> mLogger;
   int32_t mSaved;
};

class ControllerSim {
public:
   /* inventoryJson: a whole inventory document; empty for the demo inventory. */
   explicit ControllerSim(const std::string &inventoryJson = "");

   GzaTest::ZylsimProcess &Sim() { return *mSim; }
   /* A new connection, logged in; the log is marked after the login. */
   Pendrix::Ref<KltSdkClient::RpcConnection> Connect();
   void Mark() { mFirst = mSim->Requests().size(); }
   /* Operations (or "<method> <path>") since the mark. */
   std::vector<std::string> Ops() const { return mSim->OperationsSince(mFirst); }
   std::vector<GzaTest::ZylsimRequest> Requests() const;
   /* The argument texts of the logged requests of that operation since the mark. */
   std::vector<std::string> Arguments(const std::string &operation) const;

private:
   GzaTest::TempDir mDir;
   std::unique_ptr<GzaTest::ZylsimProcess> mSim;
   size_t mFirst = 0;
};

class ControllerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { sim = new ControllerSim(); }
   static void TearDownTestSuite()
   {
      delete sim;
      sim = nullptr;
   }
   void SetUp() override
   {
      sim->Sim().Reset();
      conn = sim->Connect();
   }
   void TearDown() override { conn = nullptr; }

   std::vector<std::string> Ops() const { return sim->Ops(); }
   /* How many requests of that operation since the mark ("RetrievePropertiesEx": property
      reads; the first read on a connection also retrieves the service content). */
   size_t Count(const std::string &operation) const
   {
      std::vector<std::string> ops = Ops();
      return static_cast<size_t>(std::count(ops.begin(), ops.end(), operation));
   }

   static ControllerSim *sim;
   Pendrix::Ref<KltSdkClient::RpcConnection> conn;
};

} // namespace ControllerTest
