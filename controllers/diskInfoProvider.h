/*
 * The caller-supplied provider behind DiskSpec::QueryDiskInfo: the disk spec hands it the
 * disk's identity and returns what it produced. Nothing inside the library implements it;
 * its count field is what QueryDiskInfo's optional out value is made from (count * 1000 -
 * 1000).
 */
#pragma once

#include <cstdint>
#include <string>

#include "ferun/moRef.h"
#include "pendrix/object.h"

namespace YoxRuveDodCommon::Controller {

struct DiskInfo {
   uint32_t count = 0;
   std::string text;
};

class DiskInfoProvider {
public:
   virtual ~DiskInfoProvider() = default;

   /* A disk of a virtual machine: the snapshot (null for the current state) and its path. */
   virtual DiskInfo QueryVmDisk(const Pendrix::Ref<Ferun::MoRef> &snapshot,
                                const std::string &diskPath, bool readOnly) = 0;
   /* A first-class disk: its datastore and file name; the result goes into result. */
   virtual void QueryHarbexObjectDisk(const Pendrix::Ref<Ferun::MoRef> &datastore,
                                      const std::string &fileName, bool readOnly,
                                      DiskInfo &result) = 0;
};

} // namespace YoxRuveDodCommon::Controller
