/*
 * The "encobj" back-end: an encrypted layer over another object. Its operations come with the
 * encrypted-object format; until then every slot is empty and the library answers 11 for them.
 */
#include "objlib/objLibBackends.h"

namespace {

const char *const kCapabilities[] = {"namespaceFileNeeded", "snapshotPrepare", "SMPFTCapable",
                                     nullptr};

const ObjLibBackendOps kOps = {};

} // namespace

const ObjLibBackendDesc objLibEncObjBackend = {
   .name = "encobj",
   .ops = &kOps,
   .capabilities = kCapabilities,
};
