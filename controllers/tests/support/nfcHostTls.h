/*
 * TLS for the controllers' tests against the test host's NFC daemon: a temporary application
 * data directory, the SSL library, and no pacing between handshake attempts. Once per test
 * program.
 */
#pragma once

namespace ControllerTest {

void InitNfcTlsOnce();

} // namespace ControllerTest
