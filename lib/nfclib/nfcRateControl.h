/*
 * The per-session send-rate limiter: a window of the last 16 sends, waited on before each send
 * and fed after each successful one. Off unless enabled with a non-zero effective limit; only
 * the sending thread touches it.
 */
#pragma once

#include <cstdint>

struct NfcSession;
struct NfcRateControl;

extern "C" {
/* Enables the limiter with limit Mbit/s (0 disables it). */
void NfcRateControl_Enable(NfcSession *session, uint32_t limitMbps);
/* A server-type session also honours this second limit when it is smaller. */
void NfcRateControl_SetSecondLimit(NfcSession *session, uint32_t limitMbps);

void NfcRateControlStart(NfcRateControl *rc, uint64_t nowUs);
/* Mbit/s over the window, 0 when it is empty or spans no time. */
uint32_t NfcRateControlRate(const NfcRateControl *rc);
/* The limit that applies to the session. */
uint32_t NfcRateControlLimit(const NfcSession *session);
/* Sleeps in 50 ms steps until the rate is below the limit. */
void NfcRateControlWait(NfcSession *session);
void NfcRateControlAccount(NfcRateControl *rc, uint32_t bytes, uint64_t nowUs);
}
