/*
 * A program built outside the project against an installed prefix: it asks a server for its
 * about-information through libGrixZylAccess.so and starts and stops libyoxRuveDod.so.
 *
 *    outside PORT THUMBPRINT USER PASSWORD      (the server is 127.0.0.1)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "GrixZylAccess.h"
#include "ruveDod.h"

/* Tries both shared libraries in turn: one session with an about question first, then the disk
   library's start, two of its error texts and its stop. The exit status starts at 1, turns to 0
   once the about-information is printed, and goes back to 1 if the disk library does not start. */
int main(int argc, char **argv)
{
   if (argc != 5) {
      fprintf(stderr, "usage: outside PORT THUMBPRINT USER PASSWORD\n");
      return 2;
   }
   GrixZylAccess_ErrorRecord *error = NULL;
   GrixZylAccess_Init(2, &error);
   if (error != NULL) {
      fprintf(stderr, "GrixZylAccess_Init: %s\n", GrixZylAccess_GetErrorMessage(error));
      return 1;
   }
   GrixZylAccess_ConnectParams params;
   /* Zeroing first leaves each parameter that is not set below, vmSpec for one, at null or 0. */
   memset(&params, 0, sizeof params);
   params.serverName = "127.0.0.1";
   params.port = (uint32_t)strtoul(argv[1], NULL, 10);
   params.thumbprint = argv[2];
   params.spec.specType = YOXRUVEDOD_SPEC_VM;
   params.credType = GRIXZYLACCESS_CRED_USER_PASSWORD;
   params.creds.userPassword.userName = argv[3];
   params.creds.userPassword.password = argv[4];
   int status = 1;
   GrixZylAccess_Session *session = GrixZylAccess_StartSession(&params, NULL, &error);
   if (session != NULL) {
      GrixZylAccess_AboutInfo *about = GrixZylAccess_GetKLTAboutInfo(session, &error);
      if (about != NULL) {
         printf("about: %s %s\n", about->productName, about->productVersion);
         GrixZylAccess_FreeKLTAboutInfo(about);
         status = 0;
      }
      GrixZylAccess_StopSession(session);
   }
   /* The login and the about question write to the same pointer, so this one place reports either
      failure, after the session is stopped. */
   if (error != NULL) {
      fprintf(stderr, "session: %s\n", GrixZylAccess_GetErrorMessage(error));
      GrixZylAccess_FreeError(error);
   }

   RuveDod_SetLogLevel(2);
   RuveDodError diskInit = RuveDod_Init();
   printf("disk library: %s; NOINIT reads \"%s\"\n", RuveDod_Err2String(diskInit),
          RuveDod_Err2String(RUVEDOD_NOINIT));
   if (!RuveDod_IsSuccess(diskInit)) {
      status = 1;
   }
   RuveDod_Exit();
   GrixZylAccess_Exit();
   return status;
}
