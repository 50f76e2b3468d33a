/*
 * The secret of the example programs (a password, or the value of an existing server
 * session's cookie): read from the environment variable GRIXZYL_SECRET or else from the first
 * line of standard input, never from the command line, where other users of the machine could
 * read it.
 */
#ifndef GRIXZYL_EXAMPLE_SECRET_H
#define GRIXZYL_EXAMPLE_SECRET_H

#ifdef __cplusplus
extern "C" {
#endif

/* The secret in a new buffer, or NULL when there is none; release it with WipeFreeSecret. */
char *ReadSecret(void);
/*
 * The same with two more sources: the first line of passwordFile when it is not NULL (before
 * the environment), and, when standard input is a terminal and prompt is not NULL, a line
 * typed after the prompt (written to standard error) with echo off.
 */
char *ReadSecretFrom(const char *passwordFile, const char *prompt);
/* Overwrites the secret and frees it; NULL accepted. */
void WipeFreeSecret(char *secret);

#ifdef __cplusplus
}
#endif

#endif /* GRIXZYL_EXAMPLE_SECRET_H */
