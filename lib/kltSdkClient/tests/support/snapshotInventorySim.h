/*
 * A simulator started with an inventory written by the test, and a connection logged in to
 * it as the inventory's user "backup" (password "test-only").
 */
#pragma once

#include <memory>
#include <string>

#include "kltSdkClient/rpcConnection.h"
#include "tools/testsupport/zylsim_process.h"

namespace KltSdkClientTest {

class InventorySim {
public:
   explicit InventorySim(const std::string &inventoryJson);

   GzaTest::ZylsimProcess &Sim() { return *mSim; }
   const Pendrix::Ref<KltSdkClient::RpcConnection> &Conn() const { return mConn; }

private:
   GzaTest::TempDir mDir;
   std::unique_ptr<GzaTest::ZylsimProcess> mSim;
   Pendrix::Ref<KltSdkClient::RpcConnection> mConn;
};

} // namespace KltSdkClientTest
