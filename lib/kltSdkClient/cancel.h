/*
 * Process-wide cancellation of long walks over the server's inventory.
 *
 * A request (RequestCancel) is reported by exactly one later check (CheckCancel), which
 * raises KltSdkException with the request's message; further checks pass until the next
 * request. Requests count only while the cancel switch is on; it is off at load and nothing
 * in the library turns it on, so an embedding that wants cancellation switches it on with
 * SetCancelEnabled.
 *
 * Requests may come from the scheduler's thread (the keep-alive timer) and checks from the
 * caller's thread; one lock serialises them. The switch itself is read without it.
 */
#pragma once

#include <string>

namespace KltSdkClient {

/* Records a request with its message; does nothing while the switch is off. */
void RequestCancel(const std::string &message);

/* Raises KltSdkException with the message of a request not yet reported. */
void CheckCancel();

bool IsCancelEnabled();
void SetCancelEnabled(bool enabled);

} // namespace KltSdkClient
