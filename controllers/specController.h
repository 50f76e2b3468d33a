/*
 * The spec controller: what answers a session's disk questions for one disk specifier.
 * The session makes one on first need through the registry (specControllerRegistry.h) and
 * keeps it for its whole life; every disk request asks it for a DiskSpec of the named disk.
 *
 * Three kinds stand behind it, chosen by the specifier's spec type: a virtual machine
 * (0, WyvSpecController), a first-class disk (1, HarbexObjectSpecController) and a datastore
 * (128, DatastoreSpecController). An operation a kind cannot answer raises
 * KltSdkClient::KltSdkException "Not supported operation.".
 *
 * A controller holds counted references to the connection and to the server objects it names;
 * one thread uses it at a time (the application lock), and it locks nothing itself.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GrixZylAccess.h"
#include "ferun/moRef.h"
#include "pendrix/object.h"

namespace YoxRuveDodCommon::Controller {

class DiskSpec;

/* The operations stand in the order of the interface's virtual table. */
class SpecController {
public:
   virtual ~SpecController() = default;

   /* Identity of the specifier's object. */
   virtual std::string GetObjectId() = 0;
   /* The snapshot the controller works at; empty when none. */
   virtual std::string GetSnapshotId() = 0;
   /* A key that tells specifier objects apart. */
   virtual std::string GetUniqueKey() = 0;
   virtual bool CanUseAdvancedTransports() = 0;
   /* The disk file belongs to the specifier's object. */
   virtual bool ContainsDisk(const std::string &diskPath) = 0;
   /*
    * Makes the disk spec of one disk into out; leaves out empty when the specifier's
    * object has no such disk. snapshot may be null.
    */
   virtual void CreateDiskSpec(std::unique_ptr<DiskSpec> &out, const std::string &diskPath,
                               bool readOnly, const Pendrix::Ref<Ferun::MoRef> &snapshot) = 0;
   /* UUIDs of the virtual machines the specifier's disks belong to. */
   virtual std::vector<std::string> GetVmUuids() = 0;
   /* The controller's own copy of the caller's disk specifier. */
   virtual const YoxRuveDodSpec *GetSpec() = 0;
   virtual int32_t GetSpecType() = 0;
   /* Allows (allow set) or refuses live migration of the specifier's virtual machines. */
   virtual void AllowZindle(const std::string &requester, bool allow) = 0;
};

} // namespace YoxRuveDodCommon::Controller
