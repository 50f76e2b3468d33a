/*
 * The public header compiled as C. Its static assertions already fix every record's size
 * and offsets at compile time; this program checks them again at run time, so a header that
 * a C compiler lays out differently shows which field moved.
 */
#include <stddef.h>
#include <stdio.h>

#include "GrixZylAccess.h"

/* Checks a table of field positions and record sizes against the values the compiler produces. The
   macros fill each row with a printable name, the compiler's value and the expected number, and
   main walks the rows, reports each mismatch on stderr and goes on, so one run lists all the
   differences. A last test covers the total size of the connect parameters, which has no row of
   its own. The exit code is 0 only when nothing differed. */
struct Expectation {
   const char *name;
   size_t actual;
   size_t expected;
};

/* The # operator turns the whole member path into text, so u.vm.vmSpec in YoxRuveDodSpec is
   reported as "YoxRuveDodSpec.u.vm.vmSpec". offsetof accepts such nested paths and yields a
   constant, which a static initialiser needs. */
#define OFFSET(type, field, offset) {#type "." #field, offsetof(type, field), (offset)}
#define SIZE(type, size) {"sizeof " #type, sizeof(type), (size)}

/* The numbers assume eight-byte pointers. Members of a union share their start: the three arms of
   YoxRuveDodSpec begin at 0, the longest has members at 0, 8 and 16, and specType follows at 24.
   Inside the connect parameters the same record starts at 88, which puts its specType at 88 + 24 =
   112. A field added to the header needs a row here. */
static const struct Expectation kLayout[] = {
   OFFSET(GrixZylAccess_NfcTicket, host, 0),
   OFFSET(GrixZylAccess_NfcTicket, backupNfcAddress, 8),
   OFFSET(GrixZylAccess_NfcTicket, service, 16),
   OFFSET(GrixZylAccess_NfcTicket, ticket, 24),
   OFFSET(GrixZylAccess_NfcTicket, sessionId, 32),
   OFFSET(GrixZylAccess_NfcTicket, sslThumbprint, 40),
   OFFSET(GrixZylAccess_NfcTicket, nfcServiceName, 48),
   OFFSET(GrixZylAccess_NfcTicket, port, 56),
   OFFSET(GrixZylAccess_NfcTicket, encrypted, 60),
   OFFSET(GrixZylAccess_NfcTicket, reserved, 61),
   SIZE(GrixZylAccess_NfcTicket, 64),

   OFFSET(GrixZylAccess_ChangedDiskAreas, startOffset, 0),
   OFFSET(GrixZylAccess_ChangedDiskAreas, endOffset, 8),
   OFFSET(GrixZylAccess_ChangedDiskAreas, numAreas, 16),
   OFFSET(GrixZylAccess_ChangedDiskAreas, areas, 24),
   SIZE(GrixZylAccess_ChangedDiskAreas, 32),
   OFFSET(GrixZylAccess_DiskArea, start, 0),
   OFFSET(GrixZylAccess_DiskArea, length, 8),
   SIZE(GrixZylAccess_DiskArea, 16),

   OFFSET(GrixZylAccess_AboutInfo, productName, 0),
   OFFSET(GrixZylAccess_AboutInfo, productVersion, 8),
   OFFSET(GrixZylAccess_AboutInfo, instanceId, 16),
   SIZE(GrixZylAccess_AboutInfo, 24),

   OFFSET(GrixZylAccess_PushEndpoint, url, 0),
   OFFSET(GrixZylAccess_PushEndpoint, sslThumbprint, 8),
   SIZE(GrixZylAccess_PushEndpoint, 16),

   OFFSET(YoxRuveDodSpec, u.vm.vmSpec, 0),
   OFFSET(YoxRuveDodSpec, u.harbexObject.objectId, 0),
   OFFSET(YoxRuveDodSpec, u.harbexObject.datastoreId, 8),
   OFFSET(YoxRuveDodSpec, u.harbexObject.snapshotId, 16),
   OFFSET(YoxRuveDodSpec, u.datastore.datastoreId, 0),
   OFFSET(YoxRuveDodSpec, specType, 24),
   SIZE(YoxRuveDodSpec, 32),

   OFFSET(GrixZylAccess_ConnectParams, vmSpec, 0),
   OFFSET(GrixZylAccess_ConnectParams, serverName, 8),
   OFFSET(GrixZylAccess_ConnectParams, thumbprint, 16),
   OFFSET(GrixZylAccess_ConnectParams, privateUse, 24),
   OFFSET(GrixZylAccess_ConnectParams, credType, 28),
   OFFSET(GrixZylAccess_ConnectParams, creds.userPassword.userName, 32),
   OFFSET(GrixZylAccess_ConnectParams, creds.userPassword.password, 40),
   OFFSET(GrixZylAccess_ConnectParams, creds.sessionId.cookie, 32),
   OFFSET(GrixZylAccess_ConnectParams, creds.sessionId.userName, 40),
   OFFSET(GrixZylAccess_ConnectParams, creds.sessionId.password, 48),
   OFFSET(GrixZylAccess_ConnectParams, port, 56),
   OFFSET(GrixZylAccess_ConnectParams, reserved0, 60),
   OFFSET(GrixZylAccess_ConnectParams, reserved1, 64),
   OFFSET(GrixZylAccess_ConnectParams, spec.u.vm.vmSpec, 88),
   OFFSET(GrixZylAccess_ConnectParams, spec.u.harbexObject.objectId, 88),
   OFFSET(GrixZylAccess_ConnectParams, spec.u.harbexObject.datastoreId, 96),
   OFFSET(GrixZylAccess_ConnectParams, spec.u.harbexObject.snapshotId, 104),
   OFFSET(GrixZylAccess_ConnectParams, spec.u.datastore.datastoreId, 88),
   OFFSET(GrixZylAccess_ConnectParams, spec.specType, 112),
};

int main(void)
{
   int failures = 0;
   size_t i;

   for (i = 0; i < sizeof kLayout / sizeof kLayout[0]; i++) {
      if (kLayout[i].actual != kLayout[i].expected) {
         fprintf(stderr, "FAIL: %s is %zu, not %zu\n", kLayout[i].name, kLayout[i].actual,
                 kLayout[i].expected);
         failures++;
      }
   }
   /* The library reads the first 116 bytes of the parameters, with natural alignment. */
   if (sizeof(GrixZylAccess_ConnectParams) < 116 ||
       sizeof(GrixZylAccess_ConnectParams) % _Alignof(void *) != 0) {
      /* With eight-byte pointers 116 is not a multiple of 8, so 120 is the smallest size that
         passes. Larger multiples pass too. */
      fprintf(stderr, "FAIL: sizeof GrixZylAccess_ConnectParams is %zu\n",
              sizeof(GrixZylAccess_ConnectParams));
      failures++;
   }
   printf("%zu layout checks, %d failed\n", sizeof kLayout / sizeof kLayout[0], failures);
   /* The count itself is not returned, because an exit status keeps only its low eight bits and
      256 failures would read as success. */
   return failures == 0 ? 0 : 1;
}
