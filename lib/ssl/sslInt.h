/*
 * What the TLS layer's modules share among themselves and no caller needs.
 */
#pragma once

#include "ssl/ssl.h"
#include "ssl/sslWrapper.h"

/* The level argument of SSLLogErrorQueue that logs warnings. */
inline constexpr int SSL_LOG_LEVEL_WARNING = 3;
/* The level used for the informational drains. */
inline constexpr int SSL_LOG_LEVEL_INFO = 5;

/* Bug number carried by the stop of a TLS set-up before initialisation. */
inline constexpr int SSL_NOT_INITIALIZED_BUG = 0;
