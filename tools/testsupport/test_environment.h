/*
 * The environment of a test program: the machine-wide data directory moved aside, and
 * variables set for a scope.
 */
#pragma once

#include <string>

namespace GzaTest {

/*
 * Moves the machine-wide data directory (GZA_COMMON_APPDATA) into a temporary directory for the
 * rest of the test program and removes it at exit; returns it. Call before the TLS layer or the
 * preferences read it: they keep the paths they computed.
 */
const std::string &UseTemporaryAppData();

/* Sets or (for an empty value) removes an environment variable for the scope. */
class ScopedEnv {
public:
   ScopedEnv(const char *name, const std::string &value);
   ~ScopedEnv();
   ScopedEnv(const ScopedEnv &) = delete;
   ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
   std::string mName;
   bool mHadValue = false;
   std::string mOldValue;
};

} // namespace GzaTest
