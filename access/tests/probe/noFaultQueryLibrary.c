/*
 * A library named as the main disk library that loads but lacks its fault-injection query:
 * initialisation must refuse it. Tests put its directory on the loader's search path.
 */
__attribute__((visibility("default"))) int YoxRuveDod_Loaded(void)
{
   return 1;
}
