/*
 * The example programs' secret: GRIXZYL_SECRET, else the first line of standard input.
 */
#include "secret.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char *ReadSecret(void)
{
   const char *env = getenv("GRIXZYL_SECRET");
   size_t cap = 4096;
   char *buf = calloc(1, cap);
   if (buf == NULL) {
      return NULL;
   }
   if (env != NULL) {
      if (strlen(env) >= cap) {
         free(buf);
         return NULL;
      }
      strcpy(buf, env);
      return buf;
   }
   if (fgets(buf, (int)cap, stdin) == NULL) {
      free(buf);
      return NULL;
   }
   buf[strcspn(buf, "\r\n")] = '\0';
   return buf;
}

void WipeFreeSecret(char *secret)
{
   if (secret != NULL) {
      volatile char *p = secret;
      while (*p != '\0') {
         *p++ = '\0';
      }
      free(secret);
   }
}
