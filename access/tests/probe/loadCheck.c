/*
 * Loads libGrixZylAccess.so from the path given, as a caller would, finds every export and
 * runs them end to end: the readers and release functions before initialisation, then
 * initialisation (the main disk library must be on the loader's search path), a
 * session call that fails with an error record, and exit. Prints what failed; exit code 0
 * when nothing did.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "GrixZylAccess.h"
#include "access/tests/probe/unloadedLibraryLeaks.h"

static const char *const kExports[] = {
   "GrixZylAccess_Init", "GrixZylAccess_Exit", "GrixZylAccess_StartSession",
   "GrixZylAccess_StopSession", "GrixZylAccess_GetNfcTicket",
   "GrixZylAccess_GetChangedDiskAreas", "GrixZylAccess_GetChangeId",
   "GrixZylAccess_GetFileName", "GrixZylAccess_IsDiskEncrypted",
   "GrixZylAccess_HandleDiskCryptoKey", "GrixZylAccess_AllowZindle",
   "GrixZylAccess_GetKLTAboutInfo", "GrixZylAccess_IsCeipEnabled",
   "GrixZylAccess_GetOzuPushEndpointUrl", "GrixZylAccess_FreeNfcTicket",
   "GrixZylAccess_FreeChangedDiskAreas", "GrixZylAccess_FreeChangeId",
   "GrixZylAccess_FreeFileName", "GrixZylAccess_FreeKLTAboutInfo",
   "GrixZylAccess_FreeOzuPushEndpointUrl", "GrixZylAccess_GetErrorMessage",
   "GrixZylAccess_GetYoxError", "GrixZylAccess_FreeError",
};

typedef void (*InitFn)(uint32_t, GrixZylAccess_ErrorRecord **);
typedef void (*ExitFn)(void);
typedef GrixZylAccess_Session *(*StartSessionFn)(const GrixZylAccess_ConnectParams *,
                                                 const char *, GrixZylAccess_ErrorRecord **);
typedef const char *(*GetErrorMessageFn)(const GrixZylAccess_ErrorRecord *);
typedef uint64_t (*GetYoxErrorFn)(const GrixZylAccess_ErrorRecord *);
typedef void (*FreeErrorFn)(GrixZylAccess_ErrorRecord *);

/* dlsym hands back an object pointer; POSIX guarantees it converts to a function pointer. */
#define LOOKUP(type, name) ((type)(uintptr_t)dlsym(library, name))

int main(int argc, char **argv)
{
   int failures = 0;
   size_t i;

   if (argc != 2) {
      fprintf(stderr, "usage: %s path/to/libGrixZylAccess.so\n", argv[0]);
      return 2;
   }
   void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
   if (library == NULL) {
      fprintf(stderr, "FAIL: cannot load %s: %s\n", argv[1], dlerror());
      return 1;
   }
   for (i = 0; i < sizeof kExports / sizeof kExports[0]; i++) {
      if (dlsym(library, kExports[i]) == NULL) {
         fprintf(stderr, "FAIL: %s is not exported\n", kExports[i]);
         failures++;
      }
   }
   if (failures != 0) {
      return 1;
   }

   InitFn init = LOOKUP(InitFn, "GrixZylAccess_Init");
   ExitFn exitLibrary = LOOKUP(ExitFn, "GrixZylAccess_Exit");
   StartSessionFn startSession = LOOKUP(StartSessionFn, "GrixZylAccess_StartSession");
   GetErrorMessageFn getMessage = LOOKUP(GetErrorMessageFn, "GrixZylAccess_GetErrorMessage");
   GetYoxErrorFn getCode = LOOKUP(GetYoxErrorFn, "GrixZylAccess_GetYoxError");
   FreeErrorFn freeError = LOOKUP(FreeErrorFn, "GrixZylAccess_FreeError");

   freeError(NULL);
   if (getCode(NULL) != 0 || strcmp(getMessage(NULL), "") != 0) {
      fprintf(stderr, "FAIL: a null error record reads as code %llu\n",
              (unsigned long long)getCode(NULL));
      failures++;
   }

   GrixZylAccess_ErrorRecord *error = NULL;
   init(3, &error);
   if (error != NULL) {
      fprintf(stderr, "FAIL: initialisation failed: %llu %s\n",
              (unsigned long long)getCode(error), getMessage(error));
      freeError(error);
      return 1;
   }

   GrixZylAccess_ConnectParams params;
   memset(&params, 0, sizeof params);
   params.serverName = "srv01";
   params.credType = 3; /* no such kind: refused before anything is sent */
   GrixZylAccess_Session *session = startSession(&params, NULL, &error);
   if (session != NULL || error == NULL || getCode(error) != YOX_E_INVALID_ARG ||
       strcmp(getMessage(error), "Unsupported login credential type.") != 0) {
      fprintf(stderr, "FAIL: the session call did not fail with its error record\n");
      failures++;
   }
   freeError(error);

   exitLibrary();
   if (failures == 0) {
      printf("load check passed\n");
   }
   return failures == 0 ? 0 : 1;
}
