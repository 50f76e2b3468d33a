/*
 * The back-ends this library registers, in registration order.
 */
#pragma once

#include "objlib/objLibTypes.h"

extern const ObjLibBackendDesc objLibFileBackend;    /* "file", type 1 */
extern const ObjLibBackendDesc objLibEncFileBackend; /* "encfile", type 4, errors of kind 3 */
extern const ObjLibBackendDesc objLibEncObjBackend;  /* "encobj", type 7 */

/* The kind byte of the "encfile" back-end's own errors. */
#define OBJLIB_ENCFILE_ERROR_KIND 3
