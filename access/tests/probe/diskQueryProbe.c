/*
 * Loads libGrixZylAccess.so from the path given, as a caller would, opens one session and
 * runs the disk queries its arguments name, printing every record field, code and text:
 *
 *    diskQueryProbe LIBRARY SERVER PORT THUMBPRINT SPEC SNAPSHOT CALL...
 *
 * SPEC is "vm|<vm spec>", "ds|<datastore id>" or "fcd|<object id>|<datastore id>|<snapshot
 * id>"; SNAPSHOT is the session's snapshot id or "-". A CALL is its name and its arguments
 * joined by "|", where "-" stands for a null text:
 *
 *    filename|PATH  changeid|SNAP|PATH  areas|SNAP|PATH|CHANGEID|START  encrypted|PATH
 *    ticket|PATH|READONLY  cryptokey|ACTION|PATH|HOST|THUMBPRINT|TAG  zindle|REQUESTER|ALLOW
 *    stop   (stops the session; the records kept so far are printed again and released)
 *
 * Initialisation runs at the lowest level, so that only the probe prints. Exit code 0 when
 * every call ran (a call that fails with its error record has run).
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "GrixZylAccess.h"
#include "access/tests/probe/unloadedLibraryLeaks.h"

/* The longest call, cryptokey, has six fields. Split stops at this limit and leaves the rest of
   the text in the last field. */
#define MAX_FIELDS 8
#define MAX_KEPT 64

/* These types must agree with the public header. dlsym returns a bare address, so the compiler
   cannot notice a wrong parameter list, and calling through one is undefined behaviour. */
typedef void (*InitFn)(uint32_t, GrixZylAccess_ErrorRecord **);
typedef void (*ExitFn)(void);
typedef GrixZylAccess_Session *(*StartSessionFn)(const GrixZylAccess_ConnectParams *,
                                                 const char *, GrixZylAccess_ErrorRecord **);
typedef void (*StopSessionFn)(GrixZylAccess_Session *);
typedef GrixZylAccess_NfcTicket *(*GetNfcTicketFn)(GrixZylAccess_Session *, const char *,
                                                   uint8_t, GrixZylAccess_ErrorRecord **);
typedef GrixZylAccess_ChangedDiskAreas *(*GetChangedDiskAreasFn)(
   GrixZylAccess_Session *, const char *, const char *, const char *, uint64_t,
   GrixZylAccess_ErrorRecord **);
typedef char *(*GetChangeIdFn)(GrixZylAccess_Session *, const char *, const char *,
                               GrixZylAccess_ErrorRecord **);
typedef char *(*GetFileNameFn)(GrixZylAccess_Session *, const char *,
                               GrixZylAccess_ErrorRecord **);
typedef uint8_t (*IsDiskEncryptedFn)(GrixZylAccess_Session *, const char *,
                                     GrixZylAccess_ErrorRecord **);
typedef void (*HandleDiskCryptoKeyFn)(GrixZylAccess_Session *, int32_t, const char *,
                                      const char *, const char *, const char *,
                                      GrixZylAccess_ErrorRecord **);
typedef void (*AllowZindleFn)(GrixZylAccess_Session *, const char *, uint8_t,
                              GrixZylAccess_ErrorRecord **);
typedef void (*FreeNfcTicketFn)(GrixZylAccess_NfcTicket *);
typedef void (*FreeChangedDiskAreasFn)(GrixZylAccess_ChangedDiskAreas *);
/* Change ids and file names share this type, but each must still go back to its own release
   function. */
typedef void (*FreeTextFn)(char *);
typedef const char *(*GetErrorMessageFn)(const GrixZylAccess_ErrorRecord *);
typedef uint64_t (*GetYoxErrorFn)(const GrixZylAccess_ErrorRecord *);
typedef void (*FreeErrorFn)(GrixZylAccess_ErrorRecord *);

/* dlsym hands back an object pointer; POSIX guarantees it converts to a function pointer. */
#define LOOKUP(type, name) ((type)(uintptr_t)dlsym(library, name))

/* main fills this table once, after loading the library and before the first use. RunCall and the
   print and release helpers reach the library only through it, so a new query needs a type, a
   field, a lookup in main and a branch in RunCall. */
static struct {
   StartSessionFn startSession;
   StopSessionFn stopSession;
   GetNfcTicketFn getNfcTicket;
   GetChangedDiskAreasFn getChangedDiskAreas;
   GetChangeIdFn getChangeId;
   GetFileNameFn getFileName;
   IsDiskEncryptedFn isDiskEncrypted;
   HandleDiskCryptoKeyFn handleDiskCryptoKey;
   AllowZindleFn allowZindle;
   FreeNfcTicketFn freeNfcTicket;
   FreeChangedDiskAreasFn freeChangedDiskAreas;
   FreeTextFn freeChangeId;
   FreeTextFn freeFileName;
   GetErrorMessageFn getMessage;
   GetYoxErrorFn getCode;
   FreeErrorFn freeError;
} api;

/* The records handed out so far, printed again after the session stops and then released. */
static struct {
   char kind; /* 'c' change id, 'f' file name, 't' ticket, 'a' areas */
   void *record;
} kept[MAX_KEPT];
static size_t numKept;

/* Only "-" becomes null. An empty field stays an empty text, so "filename|" and "filename|-" test
   two different inputs. */
static const char *Arg(const char *text)
{
   return strcmp(text, "-") == 0 ? NULL : text;
}

/* Passing a null pointer to printf for %s is undefined, so nullable texts go through here first. */
static const char *Shown(const char *text)
{
   return text == NULL ? "NULL" : text;
}

/* Splits text at "|" in place; returns the number of fields. */
static int Split(char *text, char **fields)
{
   /* The fields point into the given text, which must therefore be writable and outlive them.
      There is at least one field, even for an empty text; "filename|" gives two, the second one
      empty. */
   int n = 0;
   fields[n++] = text;
   for (char *p = text; *p != '\0' && n < MAX_FIELDS; p++) {
      if (*p == '|') {
         *p = '\0';
         /* The separator is already overwritten with a terminator, but the loop moves past it
            before it tests again, so the scan goes on into the next field. */
         fields[n++] = p + 1;
      }
   }
   return n;
}

static void Keep(char kind, void *record)
{
   /* A null result takes no slot, so the numbers printed later count only the records actually
      handed out. */
   if (record != NULL && numKept < MAX_KEPT) {
      kept[numKept].kind = kind;
      kept[numKept].record = record;
      numKept++;
   }
}

/* Prints and frees the call's error record, "error: none" when there is none. */
static void PrintError(GrixZylAccess_ErrorRecord *error)
{
   if (error == NULL) {
      printf("  error: none\n");
      return;
   }
   /* The code and message are read while the record still exists; it is freed straight after and
      must not be used again. */
   printf("  error: %llu \"%s\"\n", (unsigned long long)api.getCode(error), api.getMessage(error));
   api.freeError(error);
}

static void PrintTicket(const GrixZylAccess_NfcTicket *t)
{
   if (t == NULL) {
      printf("  ticket: NULL\n");
      return;
   }
   printf("  host: %s\n  backupNfcAddress: %s\n  port: %u\n  service: %s\n"
          "  nfcServiceName: %s\n  ticket: %s\n  sessionId: %s\n  sslThumbprint: %s\n"
          "  encrypted: %u\n",
          Shown(t->host), Shown(t->backupNfcAddress), t->port, Shown(t->service),
          Shown(t->nfcServiceName), Shown(t->ticket), Shown(t->sessionId),
          Shown(t->sslThumbprint), t->encrypted);
}

static void PrintAreas(const GrixZylAccess_ChangedDiskAreas *a)
{
   /* Null areas do not mean failure by themselves. The error line printed next tells whether the
      query failed or simply found no areas. */
   if (a == NULL) {
      printf("  areas: NULL\n");
      return;
   }
   /* The width of the fixed-size integer types differs between platforms, so the casts make the
      values match the format. */
   printf("  start: %llu\n  end: %llu\n  count: %lld\n", (unsigned long long)a->startOffset,
          (unsigned long long)a->endOffset, (long long)a->numAreas);
   for (int64_t i = 0; i < a->numAreas; i++) {
      printf("  area: %llu %llu\n", (unsigned long long)a->areas[i].start,
             (unsigned long long)a->areas[i].length);
   }
}

static void PrintKept(const char *why)
{
   /* Prints in the order the records were received. Run after the session has stopped, it reads
      the records' memory again and so shows whether they outlive the session. */
   for (size_t i = 0; i < numKept; i++) {
      printf("%s %zu:\n", why, i);
      switch (kept[i].kind) {
      case 'c':
      case 'f':
         printf("  text: \"%s\"\n", (const char *)kept[i].record);
         break;
      case 't':
         PrintTicket(kept[i].record);
         break;
      case 'a':
         PrintAreas(kept[i].record);
         break;
      default:
         break;
      }
   }
}

static void ReleaseKept(void)
{
   for (size_t i = 0; i < numKept; i++) {
      /* The library allocated these records, so each kind goes back to the library function meant
         for it and not to free. */
      switch (kept[i].kind) {
      case 'c':
         api.freeChangeId(kept[i].record);
         break;
      case 'f':
         api.freeFileName(kept[i].record);
         break;
      case 't':
         api.freeNfcTicket(kept[i].record);
         break;
      case 'a':
         api.freeChangedDiskAreas(kept[i].record);
         break;
      default:
         break;
      }
   }
   /* With the count back at zero, a further call would not release the same records twice. */
   numKept = 0;
}

/* Runs one call; 0 when it ran, 1 for a call the probe does not know. */
static int RunCall(GrixZylAccess_Session **session, char *call)
{
   char *f[MAX_FIELDS] = {0};
   const int n = Split(call, f);
   GrixZylAccess_ErrorRecord *error = NULL;
   /* Split has already cut the text apart, so the call is echoed field by field with spaces:
      "zindle|backup|0" prints as "zindle backup 0". */
   printf("%s", f[0]);
   for (int i = 1; i < n; i++) {
      printf(" %s", f[i]);
   }
   printf("\n");

   /* A name matches only with its exact number of fields, so no branch reads a field that was not
      given; a wrong count ends as an unknown call. */
   if (strcmp(f[0], "filename") == 0 && n == 2) {
      char *name = api.getFileName(*session, Arg(f[1]), &error);
      /* Quotes appear around a real text only, which keeps a null result apart from a text that
         reads NULL and makes an empty text visible. */
      printf("  text: %s%s%s\n", name ? "\"" : "", Shown(name), name ? "\"" : "");
      Keep('f', name);
   } else if (strcmp(f[0], "changeid") == 0 && n == 3) {
      char *id = api.getChangeId(*session, Arg(f[1]), Arg(f[2]), &error);
      printf("  text: %s%s%s\n", id ? "\"" : "", Shown(id), id ? "\"" : "");
      Keep('c', id);
   } else if (strcmp(f[0], "areas") == 0 && n == 5) {
      /* The start offset is 64 bits wide, hence strtoull and not atoi. */
      GrixZylAccess_ChangedDiskAreas *areas = api.getChangedDiskAreas(
         *session, Arg(f[1]), Arg(f[2]), Arg(f[3]), strtoull(f[4], NULL, 10), &error);
      PrintAreas(areas);
      Keep('a', areas);
   } else if (strcmp(f[0], "encrypted") == 0 && n == 2) {
      /* On failure this prints whatever the query returned, and the error line below tells that
         the value does not count. */
      printf("  encrypted: %u\n", api.isDiskEncrypted(*session, Arg(f[1]), &error));
   } else if (strcmp(f[0], "ticket") == 0 && n == 3) {
      GrixZylAccess_NfcTicket *ticket =
         api.getNfcTicket(*session, Arg(f[1]), (uint8_t)atoi(f[2]), &error);
      PrintTicket(ticket);
      Keep('t', ticket);
   } else if (strcmp(f[0], "cryptokey") == 0 && n == 6) {
      /* The action number is passed on unchecked, so that tests can send values the library has to
         refuse. */
      api.handleDiskCryptoKey(*session, atoi(f[1]), Arg(f[2]), Arg(f[3]), Arg(f[4]), Arg(f[5]),
                              &error);
   } else if (strcmp(f[0], "zindle") == 0 && n == 3) {
      api.allowZindle(*session, Arg(f[1]), (uint8_t)atoi(f[2]), &error);
   } else if (strcmp(f[0], "stop") == 0 && n == 1) {
      /* Stopping reports no error record, so this branch returns before PrintError. The caller's
         pointer is cleared to keep main from stopping the same session again. */
      api.stopSession(*session);
      *session = NULL;
      PrintKept("kept");
      return 0;
   } else {
      printf("  unknown call\n");
      /* main adds this up and turns it into exit code 1, so a misspelt call fails the test that
         sent it. */
      return 1;
   }
   PrintError(error);
   return 0;
}

int main(int argc, char **argv)
{
   /* Seven counts the program name and the six fixed arguments. A run without calls is allowed and
      just starts and stops a session. */
   if (argc < 7) {
      fprintf(stderr, "usage: %s LIBRARY SERVER PORT THUMBPRINT SPEC SNAPSHOT CALL...\n",
              argv[0]);
      return 2;
   }
   /* RTLD_NOW resolves the library's functions at once, so a missing dependency shows up here and
      not in the middle of a query. RTLD_LOCAL keeps its symbols from serving other libraries. */
   void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
   if (library == NULL) {
      fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
      return 1;
   }
   InitFn init = LOOKUP(InitFn, "GrixZylAccess_Init");
   ExitFn exitLibrary = LOOKUP(ExitFn, "GrixZylAccess_Exit");
   api.startSession = LOOKUP(StartSessionFn, "GrixZylAccess_StartSession");
   api.stopSession = LOOKUP(StopSessionFn, "GrixZylAccess_StopSession");
   api.getNfcTicket = LOOKUP(GetNfcTicketFn, "GrixZylAccess_GetNfcTicket");
   api.getChangedDiskAreas = LOOKUP(GetChangedDiskAreasFn, "GrixZylAccess_GetChangedDiskAreas");
   api.getChangeId = LOOKUP(GetChangeIdFn, "GrixZylAccess_GetChangeId");
   api.getFileName = LOOKUP(GetFileNameFn, "GrixZylAccess_GetFileName");
   api.isDiskEncrypted = LOOKUP(IsDiskEncryptedFn, "GrixZylAccess_IsDiskEncrypted");
   api.handleDiskCryptoKey = LOOKUP(HandleDiskCryptoKeyFn, "GrixZylAccess_HandleDiskCryptoKey");
   api.allowZindle = LOOKUP(AllowZindleFn, "GrixZylAccess_AllowZindle");
   api.freeNfcTicket = LOOKUP(FreeNfcTicketFn, "GrixZylAccess_FreeNfcTicket");
   api.freeChangedDiskAreas =
      LOOKUP(FreeChangedDiskAreasFn, "GrixZylAccess_FreeChangedDiskAreas");
   api.freeChangeId = LOOKUP(FreeTextFn, "GrixZylAccess_FreeChangeId");
   api.freeFileName = LOOKUP(FreeTextFn, "GrixZylAccess_FreeFileName");
   api.getMessage = LOOKUP(GetErrorMessageFn, "GrixZylAccess_GetErrorMessage");
   api.getCode = LOOKUP(GetYoxErrorFn, "GrixZylAccess_GetYoxError");
   api.freeError = LOOKUP(FreeErrorFn, "GrixZylAccess_FreeError");

   /* A successful call leaves this pointer untouched, so it has to be null beforehand for the
      check below to mean anything. */
   GrixZylAccess_ErrorRecord *error = NULL;
   init(0, &error);
   if (error != NULL) {
      printf("init\n");
      PrintError(error);
      return 1;
   }

   char *spec[MAX_FIELDS] = {0};
   const int specFields = Split(argv[5], spec);
   GrixZylAccess_ConnectParams params;
   /* Clears every field that the chosen spec does not set; a datastore session, for example,
      leaves vmSpec null. */
   memset(&params, 0, sizeof params);
   params.serverName = argv[2];
   params.port = (uint32_t)strtoul(argv[3], NULL, 10);
   params.thumbprint = argv[4];
   params.credType = GRIXZYLACCESS_CRED_USER_PASSWORD;
   params.creds.userPassword.userName = "administrator@zyl.local";
   params.creds.userPassword.password = "demo-only-Pass1";
   /* The text after the first separator is passed on as it stands: "vm|moref=vm-42" gives the spec
      "moref=vm-42", and "vm|vm-42" gives one without its key. */
   if (strcmp(spec[0], "vm") == 0 && specFields == 2) {
      params.spec.specType = YOXRUVEDOD_SPEC_VM;
      params.vmSpec = spec[1];
   } else if (strcmp(spec[0], "ds") == 0 && specFields == 2) {
      params.spec.specType = YOXRUVEDOD_SPEC_DATASTORE;
      params.spec.u.datastore.datastoreId = spec[1];
   } else if (strcmp(spec[0], "fcd") == 0 && specFields == 4) {
      params.spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
      params.spec.u.harbexObject.objectId = spec[1];
      params.spec.u.harbexObject.datastoreId = spec[2];
      params.spec.u.harbexObject.snapshotId = spec[3];
   } else {
      fprintf(stderr, "unknown spec %s\n", argv[5]);
      return 2;
   }

   GrixZylAccess_Session *session = api.startSession(&params, Arg(argv[6]), &error);
   printf("start\n");
   PrintError(error);
   /* A failed start has already printed its error. The exit still balances the initialisation, and
      code 1 tells the caller that no query ran. */
   if (session == NULL) {
      exitLibrary();
      return 1;
   }
   int failures = 0;
   /* An unknown call is counted but does not end the run, so the calls after it still print their
      results. */
   for (int i = 7; i < argc; i++) {
      failures += RunCall(&session, argv[i]);
   }
   /* The pointer is still set only if no stop call came among the arguments. */
   if (session != NULL) {
      api.stopSession(session);
   }
   /* The kept records are released after the session has stopped but before the library's exit,
      while its release functions can still be used. */
   ReleaseKept();
   exitLibrary();
   return failures == 0 ? 0 : 1;
}
