/* A stand-in for the OpenSSL ssl library in load-order tests; it exports nothing of TLS. */
const char *GzaFakeLibraryName(void) { return "fake ssl"; }
