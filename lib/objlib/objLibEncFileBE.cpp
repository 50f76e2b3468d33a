/*
 * The "encfile" back-end: files in the encrypted-file container. Its operations come with the
 * container; until then every slot is empty and the library answers 11 for them.
 */
#include "objlib/objLibBackends.h"

namespace {

const char *const kCapabilities[] = {"namespaceFileNeeded", "SMPFTCapable", nullptr};

const ObjLibBackendOps kOps = {};

} // namespace

const ObjLibBackendDesc objLibEncFileBackend = {
   .name = "encfile",
   .ops = &kOps,
   .capabilities = kCapabilities,
};
