/*
 * grixzyl-sample: asks a management server for its about-information, its CEIP state and its
 * analytics push endpoint through the GrixZylAccess library, and prints the three answers.
 *
 *    grixzyl-sample [--port N] [--thumbprint T] [--cookie] [--vm SPEC] [--log-level L] SERVER USER
 *
 * The password (or, with --cookie, the value of an existing server session's cookie) is read
 * from the environment variable GRIXZYL_SECRET or else from the first line of standard input,
 * never from the command line, where other users of the machine could read it.
 *
 * Without --thumbprint the server's certificate must chain to a trusted authority (the system
 * store, or the file SSL_CERT_FILE names) and name the server.
 *
 * Exit status: 0 when all three questions were answered, 1 when one failed, 2 for bad usage.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "GrixZylAccess.h"
#include "gzaVersion.h"
#include "secret.h"

static void Usage(void)
{
   fprintf(stderr, "usage: grixzyl-sample [--port N] [--thumbprint T] [--cookie] [--vm SPEC] "
                   "[--log-level 0-6] SERVER USER\n"
                   "The password (or cookie value) comes from GRIXZYL_SECRET or standard input.\n");
}

static int Report(const char *what, GrixZylAccess_ErrorRecord *error)
{
   fprintf(stderr, "%s failed: code %llu: %s\n", what,
           (unsigned long long)GrixZylAccess_GetYoxError(error), GrixZylAccess_GetErrorMessage(error));
   GrixZylAccess_FreeError(error);
   return 1;
}

int main(int argc, char **argv)
{
   const char *thumbprint = NULL;
   const char *vmSpec = NULL;
   unsigned long port = 0;
   unsigned long logLevel = 3;
   int useCookie = 0;
   int i = 1;
   if (argc == 2 && strcmp(argv[1], "--version") == 0) {
      printf("grixzyl-sample %s\n", GZA_VERSION);
      return 0;
   }
   for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
      char *end = NULL;
      if (strcmp(argv[i], "--cookie") == 0) {
         useCookie = 1;
      } else if (i + 1 < argc && strcmp(argv[i], "--thumbprint") == 0) {
         thumbprint = argv[++i];
      } else if (i + 1 < argc && strcmp(argv[i], "--vm") == 0) {
         vmSpec = argv[++i];
      } else if (i + 1 < argc && strcmp(argv[i], "--port") == 0) {
         port = strtoul(argv[++i], &end, 10);
         if (*end != '\0' || port == 0 || port > 65535) {
            Usage();
            return 2;
         }
      } else if (i + 1 < argc && strcmp(argv[i], "--log-level") == 0) {
         logLevel = strtoul(argv[++i], &end, 10);
         if (*end != '\0' || logLevel > 6) {
            Usage();
            return 2;
         }
      } else {
         Usage();
         return 2;
      }
   }
   if (argc - i != 2) {
      Usage();
      return 2;
   }
   const char *server = argv[i];
   const char *user = argv[i + 1];

   char *secret = ReadSecret();
   if (secret == NULL) {
      fprintf(stderr, "grixzyl-sample: no password or cookie value (GRIXZYL_SECRET or stdin)\n");
      return 2;
   }

   GrixZylAccess_ErrorRecord *error = NULL;
   GrixZylAccess_Init((uint32_t)logLevel, &error);
   if (error != NULL) {
      WipeFreeSecret(secret);
      return Report("GrixZylAccess_Init", error);
   }

   GrixZylAccess_ConnectParams params;
   memset(&params, 0, sizeof params);
   params.vmSpec = vmSpec;
   params.serverName = server;
   params.thumbprint = thumbprint;
   params.port = (uint32_t)port;
   params.spec.specType = YOXRUVEDOD_SPEC_VM;
   if (useCookie) {
      params.credType = GRIXZYLACCESS_CRED_SESSION_ID;
      params.creds.sessionId.cookie = secret;
      params.creds.sessionId.userName = user;
   } else {
      params.credType = GRIXZYLACCESS_CRED_USER_PASSWORD;
      params.creds.userPassword.userName = user;
      params.creds.userPassword.password = secret;
   }

   int status = 0;
   GrixZylAccess_Session *session = GrixZylAccess_StartSession(&params, NULL, &error);
   WipeFreeSecret(secret);
   if (session == NULL) {
      status = Report("GrixZylAccess_StartSession", error);
      GrixZylAccess_Exit();
      return status;
   }

   GrixZylAccess_AboutInfo *about = GrixZylAccess_GetKLTAboutInfo(session, &error);
   if (about != NULL) {
      printf("About: product \"%s\", version \"%s\", instance id \"%s\"\n", about->productName,
             about->productVersion, about->instanceId);
      GrixZylAccess_FreeKLTAboutInfo(about);
   } else {
      status = Report("GrixZylAccess_GetKLTAboutInfo", error);
   }

   uint8_t ceip = GrixZylAccess_IsCeipEnabled(session, &error);
   if (error == NULL) {
      printf("CEIP: %s\n", ceip ? "enabled" : "disabled");
   } else {
      status = Report("GrixZylAccess_IsCeipEnabled", error);
   }

   GrixZylAccess_PushEndpoint *endpoint = GrixZylAccess_GetOzuPushEndpointUrl(session, &error);
   if (endpoint != NULL) {
      printf("Push endpoint: %s (thumbprint %s)\n", endpoint->url,
             endpoint->sslThumbprint != NULL ? endpoint->sslThumbprint : "none");
      GrixZylAccess_FreeOzuPushEndpointUrl(endpoint);
   } else if (error == NULL) {
      printf("Push endpoint: none\n");
   } else {
      status = Report("GrixZylAccess_GetOzuPushEndpointUrl", error);
   }

   GrixZylAccess_StopSession(session);
   GrixZylAccess_Exit();
   return status;
}
