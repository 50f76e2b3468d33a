/*
 * The inventory of the virtual-machine controller's tests: datacenter "DC 1" in folder "F",
 * host-21 seeing ds1 ("my ds", datastore-11, maxFileSize 100 GiB) and an object store
 * (datastore-12) but not "far" (datastore-13).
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

namespace ControllerTest {

extern const char kWyvInventory[];

} // namespace ControllerTest
