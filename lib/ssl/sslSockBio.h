/*
 * An OpenSSL BIO over a connected socket that reads and writes through the platform's
 * system-call table.
 */
#pragma once

struct bio_st;
typedef struct bio_st BIO;

extern "C" {
/* A new BIO over fd (which it never closes), or NULL. */
BIO *SSLSocketBioNew(int fd);
}
