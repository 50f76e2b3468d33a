/*
 * The "file" back-end: plain files through an I/O manager.
 */
#include "objlib/objLibBackends.h"

namespace {

const char *const kCapabilities[] = {"namespaceFileNeeded", "SMPFTCapable", nullptr};

const ObjLibBackendOps kOps = {};

} // namespace

const ObjLibBackendDesc objLibFileBackend = {
   .name = "file",
   .ops = &kOps,
   .capabilities = kCapabilities,
};
