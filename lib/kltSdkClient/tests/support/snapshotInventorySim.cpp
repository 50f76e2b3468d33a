/*
 * See snapshotInventorySim.h.
 */
#include "snapshotInventorySim.h"

#include <fstream>

#include "ssl/sslIdDb.h"

namespace KltSdkClientTest {

// Writes the inventory, starts a simulator on it, registers its thumbprint for the loopback
// address and logs in, in that order.
InventorySim::InventorySim(const std::string &inventoryJson)
{
   GzaTest::ZylsimOptions options;
   options.inventory = mDir.File("inventory.json");
   // The temporary stream is closed at the end of this statement, so the file is complete before
   // the simulator starts.
   std::ofstream(options.inventory) << inventoryJson;
   mSim = std::make_unique<GzaTest::ZylsimProcess>(std::move(options));
   SSLId *id = SSLId_FromString(1, mSim->Thumbprint().c_str());
   SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
   SSLId_Free(id);
   KltSdkClient::Connect(mConn, mSim->Address(), "snapshotTest", "");
   mConn->Login("backup", "test-only");
}

} // namespace KltSdkClientTest
