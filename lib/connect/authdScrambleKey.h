/*
 * The setting of the "XPAS " password scrambler, shared by the client and the daemon.
 *
 * Byte i of the password (zero-padded to a multiple of 3) is XORed with
 * (CNX_AUTHD_SCRAMBLE_KEY[i % 8] + CNX_AUTHD_SCRAMBLE_ADDEND) mod 256, then the result is
 * Base64-encoded. This is obfuscation, not protection: the password is only ever sent inside
 * a verified TLS session, and the scrambling merely keeps it out of casual view in traces.
 *
 * The test daemon (tools/hostsim/authdsim.py) reads the two values from this file, so the two
 * sides cannot drift apart: keep both on one line each, in this exact form.
 */
#pragma once

#include <cstdint>

inline constexpr char CNX_AUTHD_SCRAMBLE_KEY[] = "qR7#mW2z";
inline constexpr uint8_t CNX_AUTHD_SCRAMBLE_ADDEND = 0x5b;

static_assert(sizeof CNX_AUTHD_SCRAMBLE_KEY == 9, "the scrambler key has 8 characters");
