/*
 * A stand-in for the kit's main disk library. GrixZylAccess only requires that the library
 * loads and, for a successful initialisation, that it exports its fault-injection query; the
 * query's address is not used further, so its body here does nothing. Built without
 * YOXRUVEDOD_STUB_FAULT_QUERY it is a library that loads but lacks the query.
 */
#define STUB_EXPORT __attribute__((visibility("default")))

#ifdef YOXRUVEDOD_STUB_FAULT_QUERY
/* Whether the named fault injection is enabled: never, in the stand-in. */
STUB_EXPORT int YoxRuveDod_IsFaultEnabled_Func(const char *faultName)
{
   (void)faultName;
   return 0;
}
#else
/* Something to load; the fault query is missing on purpose. */
STUB_EXPORT int YoxRuveDod_Loaded(void)
{
   return 1;
}
#endif
