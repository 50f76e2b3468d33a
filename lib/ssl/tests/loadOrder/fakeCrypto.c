/*
 * A stand-in for the OpenSSL crypto library in load-order tests: the soname of the real one,
 * a version probe that reports FAKE_VERSION (none when FAKE_VERSION is not defined), and a
 * name by which a test tells the copies apart.
 */
#ifdef FAKE_VERSION
unsigned long OpenSSL_version_num(void) { return FAKE_VERSION; }
#endif

const char *GzaFakeLibraryName(void) { return FAKE_NAME; }
