/*
 * An OpenSSL BIO over a connected socket that reads and writes through the platform's
 * system-call table.
 */
#pragma once

struct bio_st;
typedef struct bio_st BIO;
struct bio_method_st;
typedef struct bio_method_st BIO_METHOD;

extern "C" {
/* A new BIO over fd (which it never closes), or NULL. */
BIO *SSLSocketBioNew(int fd);

/*
 * What every BIO over a socket answers to a control call, fd being its socket: flush, push
 * and pop succeed, the descriptor is given on request, anything else is not known (0).
 */
long SSLSocketBioCtrl(int cmd, void *parg, int fd);

/* A new BIO method of a source-and-sink BIO (typeFlags added to its type), or NULL. */
BIO_METHOD *SSLSocketBioMethodNew(int typeFlags, const char *name,
                                  int (*read)(BIO *, char *, int),
                                  int (*write)(BIO *, const char *, int),
                                  long (*ctrl)(BIO *, int, long, void *));
}
