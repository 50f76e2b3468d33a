/*
 * The inventory of the virtual-machine controller's tests: datacenter "DC 1" in folder "F",
 * host-21 (found by the address 127.0.0.1 too) seeing "my ds" (datastore-11, maxFileSize
 * 100 GiB) and an object store (datastore-12) but not "far" (datastore-13).
 *
 *    vm-42 "web01": disks on SCSI 1000, IDE 200 and SATA 15000; the
 *       sparse disk 2000 with the flat parent "[my ds] web01/web01.tvdk", which the SATA disk
 *       2008 (listed first) shares; snapshot-101 with disk 2000 as the flat file alone; the
 *       disk 2011 whose parent "[nowhere] base.tvdk" is on no datastore.
 *    vm-43 "db01": snapshot-201.
 *    vm-44 "proxy": the mounting machine, its configuration on "my ds"; vm-46 "faraway" on
 *       host-21 too, its configuration on "far".
 *    vm-45 "app01": a machine of the virtual application vapp-1.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controllers/specController.h"
#include "controllerSim.h"

namespace ControllerTest {

extern const char kWyvInventory[];

/*
 * A fixture on that inventory: controllers of its machines, and files of the datastore
 * "my ds" below the simulator's folder root with the transfers that reached them.
 */
class WyvTest : public ControllerTest {
protected:
   static void SetUpTestSuite() { sim = new ControllerSim(kWyvInventory); }

   Pendrix::Ref<Ferun::MoRef> SnapshotRef(const std::string &id);
   /* The registry's controller for the specifier; snapshot may be null. */
   std::unique_ptr<YoxRuveDodCommon::Controller::SpecController> VmController(
      const char *specifier, const char *snapshot = nullptr);

   /* A file of "my ds" (its folders made as needed), by its path inside the datastore. */
   void PutDatastoreFile(const std::string &relative, const std::string &bytes);
   std::string ReadDatastoreFile(const std::string &relative);
   /* The GET and PUT requests of /folder/ since the mark, "<method> <path>?<query>". */
   std::vector<std::string> Transfers();
};

} // namespace ControllerTest
