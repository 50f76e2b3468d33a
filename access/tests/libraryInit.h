/*
 * Library initialisation for the in-process session tests, once for the whole program.
 */
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "GrixZylAccess.h"
#include "pendrix/app.h"

namespace AccessTest {

/*
 * The core runtime application has no reset, so no test calls GrixZylAccess_Exit. The
 * main disk library is loaded by path first (the tests' search path also names its directory,
 * where the library's load by bare name finds the same file); the loggers keep their level.
 */
inline void InitLibraryOnce()
{
   static bool done = false;
   if (done) {
      return;
   }
   done = true;
   ASSERT_NE(dlopen(GZA_YOXRUVEDOD_DIR "/libyoxRuveDod.so", RTLD_NOW | RTLD_GLOBAL), nullptr)
      << dlerror();
   const int32_t level = Pendrix::Service::GetApp()->GetLogger()->GetLevel();
   GrixZylAccess_ErrorRecord *error = nullptr;
   GrixZylAccess_Init(static_cast<uint32_t>(level - 1), &error);
   ASSERT_EQ(error, nullptr) << GrixZylAccess_GetErrorMessage(error);
}

} // namespace AccessTest
