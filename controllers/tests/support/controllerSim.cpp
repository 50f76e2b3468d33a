/*
 * The controllers' simulator fixture: see controllerSim.h.
 */
#include "controllerSim.h"

#include "ssl/sslIdDb.h"

namespace ControllerTest {

// Starts a simulator process, makes logged-in connections to it, and serves its request log from
// the last mark on, so that Requests() and Arguments() leave out what came before.
ControllerSim *ControllerTest::sim = nullptr;

ControllerSim::ControllerSim(const std::string &inventoryJson)
{
   GzaTest::ZylsimOptions options;
   if (!inventoryJson.empty()) {
      // The file lives in mDir, which is declared before mSim and so is destroyed after it.
      options.inventory = mDir.File("inventory.json");
      GzaTest::WriteFileText(options.inventory, inventoryJson);
   }
   mSim = std::make_unique<GzaTest::ZylsimProcess>(options);
}

Pendrix::Ref<KltSdkClient::RpcConnection> ControllerSim::Connect()
{
   // The simulator's thumbprint is stored under its address before the connection is made, for the
   // TLS check to find.
   SSLId *id = SSLId_FromString(1, mSim->Thumbprint().c_str());
   EXPECT_NE(id, nullptr);
   SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
   SSLId_Free(id);
   Pendrix::Ref<KltSdkClient::RpcConnection> connection;
   KltSdkClient::Connect(connection, mSim->Address(), "zylaccess", "");
   connection->Login(kAdmin, kAdminPassword);
   Mark();
   return connection;
}

std::vector<GzaTest::ZylsimRequest> ControllerSim::Requests() const
{
   std::vector<GzaTest::ZylsimRequest> all = mSim->Requests();
   // With a mark of 5 and a log of 2 requests, min limits the erase to those 2 and the result is
   // empty.
   all.erase(all.begin(), all.begin() + static_cast<long>(std::min(mFirst, all.size())));
   return all;
}

std::vector<std::string> ControllerSim::Arguments(const std::string &operation) const
{
   std::vector<std::string> texts;
   for (const GzaTest::ZylsimRequest &request : Requests()) {
      if (request.operation == operation) {
         texts.push_back(request.arguments);
      }
   }
   return texts;
}

} // namespace ControllerTest
