/*
 * A new random UUID text (the spaced form of UUID_CreateRandom), for the controllers' object
 * ids and client tags. KltSdkClient::KltSdkException when the system gives no randomness.
 */
#pragma once

#include <string>

namespace YoxRuveDodCommon {

std::string NewRandomUuidText();

} // namespace YoxRuveDodCommon
