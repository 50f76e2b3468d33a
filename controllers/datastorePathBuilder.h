/*
 * The caller-supplied path builder behind DiskSpec::GetDatastorePath of a virtual machine's
 * disk: it names the disk from the base name of its file and its place on the controller.
 * Nothing inside the library implements it.
 */
#pragma once

#include <cstdint>
#include <string>

namespace YoxRuveDodCommon::Controller {

class DatastorePathBuilder {
public:
   virtual ~DatastorePathBuilder() = default;

   virtual std::string Build(const std::string &baseName, int32_t busNumber, int32_t unitNumber,
                             int32_t keyNumber) = 0;
};

} // namespace YoxRuveDodCommon::Controller
