/*
 * The example programs' secret: a password file when one is named, GRIXZYL_SECRET, else the
 * first line of standard input (typed after a prompt with echo off on a terminal).
 */
#define _POSIX_C_SOURCE 200809L

#include "secret.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { kSecretCapacity = 4096 };

/* The first line of in into a new buffer, without its line end; NULL at end of file. */
static char *FirstLine(FILE *in)
{
   char *buf = calloc(1, kSecretCapacity);
   if (buf == NULL) {
      return NULL;
   }
   if (fgets(buf, kSecretCapacity, in) == NULL) {
      free(buf);
      return NULL;
   }
   buf[strcspn(buf, "\r\n")] = '\0';
   return buf;
}

/* A line typed on the terminal of standard input with echo off; the echo comes back after. */
static char *Prompted(const char *prompt)
{
   struct termios saved;
   if (tcgetattr(STDIN_FILENO, &saved) != 0) {
      return FirstLine(stdin);
   }
   struct termios quiet = saved;
   quiet.c_lflag &= ~(tcflag_t)ECHO;
   quiet.c_lflag |= ECHONL;
   fputs(prompt, stderr);
   fflush(stderr);
   (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
   char *line = FirstLine(stdin);
   (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
   return line;
}

char *ReadSecretFrom(const char *passwordFile, const char *prompt)
{
   if (passwordFile != NULL) {
      FILE *in = fopen(passwordFile, "r");
      if (in == NULL) {
         return NULL;
      }
      char *line = FirstLine(in);
      fclose(in);
      return line;
   }
   const char *env = getenv("GRIXZYL_SECRET");
   if (env != NULL) {
      if (strlen(env) >= kSecretCapacity) {
         return NULL;
      }
      char *buf = calloc(1, kSecretCapacity);
      if (buf != NULL) {
         strcpy(buf, env);
      }
      return buf;
   }
   if (prompt != NULL && isatty(STDIN_FILENO)) {
      return Prompted(prompt);
   }
   return FirstLine(stdin);
}

char *ReadSecret(void)
{
   return ReadSecretFrom(NULL, NULL);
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
