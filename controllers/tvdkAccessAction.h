/*
 * An action on a disk's descriptor files that reads the disk's metadata: run by the disk
 * specs' metadata readers over NFC or over the datastore HTTP file interface.
 */
#pragma once

#include <cstdint>

#include "controllers/diskSpec.h"

namespace YoxRuveDodCommon::Util {

/* Run comes first in the virtual table, then the destructor. */
class TvdkAccessAction {
public:
   /* Runs the action with that path encoding mode and fills metadata. */
   virtual void Run(int32_t pathEncodingMode, Controller::DiskDB &metadata) = 0;
   virtual ~TvdkAccessAction() = default;
};

} // namespace YoxRuveDodCommon::Util
