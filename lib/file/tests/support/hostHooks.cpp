/*
 * The lock files record the host and the processes as the product does: the file tests run
 * with the host library's hooks installed, as the preferences module installs them there.
 */
#include "misc/host/hostinfo.h"

namespace {

[[maybe_unused]] const bool gHostHooksInstalled = (Hostinfo_InstallFileHooks(), true);

} // namespace
