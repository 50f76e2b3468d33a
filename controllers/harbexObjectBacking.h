/*
 * The file backings of a first-class disk: the backing of the disk's configuration and its
 * parents, the older files of the chain. No server calls.
 */
#pragma once

#include <string>

#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

/* The configuration's backing as a file backing; null without one or for another kind. */
Pendrix::Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> GetHarbexObjectFileBacking(
   const Pendrix::Ref<Zyl::Jurm::HarbexObject> &object);

/* The first backing of the chain whose file path equals the path byte for byte; null if none. */
Pendrix::Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> FindHarbexObjectFileBacking(
   const Pendrix::Ref<Zyl::Jurm::HarbexObject> &object, const std::string &path);

} // namespace YoxRuveDodCommon::Controller
