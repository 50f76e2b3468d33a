/*
 * What an operation that a kind of disk specifier cannot answer raises:
 * KltSdkClient::KltSdkException "Not supported operation.". It is raised before any server
 * call, so an unsupported slot never reaches the server.
 */
#pragma once

namespace YoxRuveDodCommon::Controller {

inline constexpr char kNotSupportedOperation[] = "Not supported operation.";

[[noreturn]] void ThrowNotSupportedOperation();

} // namespace YoxRuveDodCommon::Controller
