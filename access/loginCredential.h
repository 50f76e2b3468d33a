/*
 * The caller's credentials and server name turned into what the connection needs: the server
 * address it dials and the user name, password and session cookie value it logs in or
 * attaches with.
 *
 * Credential kinds: 1 a user name and password; 2 the cookie of an existing server session
 * (no login, and so no logout either); 4 the login with the current user's own identity, for
 * which the connection is given the marker user name "__sspi__" and no password.
 */
#pragma once

#include <cstdint>
#include <string>

#include "GrixZylAccess.h"

namespace YoxRuveDodCommon {

/* Texts not set by the credential kind stay empty. The secrets are wiped at destruction. */
struct LoginCredential {
   LoginCredential() = default;
   LoginCredential(const LoginCredential &) = delete;
   LoginCredential &operator=(const LoginCredential &) = delete;
   ~LoginCredential() { Wipe(); }
   /* Overwrites the password and the cookie value with zeros and empties every text. */
   void Wipe();

   std::string serverAddress;
   std::string userName;
   std::string password;
   std::string sessionCookieValue;
};

/* The caller's port, or 443 for 0. */
uint32_t EffectivePort(const GrixZylAccess::ConnectParams &params);

/*
 * "<server>:<port>", or "[<server>]:<port>" for a name holding ":" (an IPv6 literal). A name
 * the caller already gave in brackets is taken as it is, not bracketed twice.
 */
std::string MakeServerAddress(const char *serverName, uint32_t port);

/*
 * Fills the credential from the parameters; the server name must not be null. Raises
 * KltSdkClient::KltSdkException "Unsupported login credential type." for a kind other than
 * 1, 2 and 4, and for kind 2 a KltSdkException when the cookie value holds a control
 * character or ";", which would let it add attributes or cookies of its own.
 */
void MakeLoginCredential(const GrixZylAccess::ConnectParams &params, LoginCredential &credential);

} // namespace YoxRuveDodCommon
