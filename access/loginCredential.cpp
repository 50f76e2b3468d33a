/*
 * Turns the caller's connect parameters into a login credential and overwrites the secrets in it
 * when it is wiped. MakeLoginCredential first empties the target, then sets the texts of the
 * chosen credential kind, and last the server address, which MakeServerAddress joins from the name
 * and the effective port.
 */
#include "access/loginCredential.h"

#include "base/utilMem.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/serverUrl.h"

namespace YoxRuveDodCommon {

namespace {

std::string TextOrEmpty(const char *text)
{
   return text != nullptr ? std::string(text) : std::string();
}

void WipeText(std::string &text)
{
   // The zeros must be written before clear, which resets the length but need not erase the old
   // characters.
   Util_Zero(text.data(), text.size());
   text.clear();
}

} // namespace

void LoginCredential::Wipe()
{
   WipeText(password);
   WipeText(sessionCookieValue);
   userName.clear();
   serverAddress.clear();
}

uint32_t EffectivePort(const GrixZylAccess::ConnectParams &params)
{
   return params.port != 0 ? params.port : 443;
}

std::string MakeServerAddress(const char *serverName, uint32_t port)
{
   const std::string name(serverName);
   // The empty test comes first because front and back are undefined on an empty string. With port
   // 443, both "::1" and "[::1]" give "[::1]:443".
   const bool bracketed = !name.empty() && name.front() == '[' && name.back() == ']';
   if (name.find(':') != std::string::npos && !bracketed) {
      return "[" + name + "]:" + std::to_string(port);
   }
   return name + ":" + std::to_string(port);
}

void MakeLoginCredential(const GrixZylAccess::ConnectParams &params, LoginCredential &credential)
{
   credential.Wipe();
   switch (params.credType) {
   case GRIXZYLACCESS_CRED_USER_PASSWORD:
      credential.userName = TextOrEmpty(params.creds.userPassword.userName);
      credential.password = TextOrEmpty(params.creds.userPassword.password);
      break;
   case GRIXZYLACCESS_CRED_SESSION_ID:
      credential.sessionCookieValue = TextOrEmpty(params.creds.sessionId.cookie);
      credential.userName = TextOrEmpty(params.creds.sessionId.userName);
      credential.password = TextOrEmpty(params.creds.sessionId.password);
      if (!KltSdkClient::IsValidSessionCookieValue(credential.sessionCookieValue)) {
         // The user name and password are already copied at this point, so a refused cookie must
         // not leave them behind.
         credential.Wipe();
         throw KltSdkClient::KltSdkException(
            "Invalid session cookie value: it holds a control character or \";\".");
      }
      break;
   case GRIXZYLACCESS_CRED_SSPI:
      credential.userName = KltSdkClient::kSspiUserName;
      break;
   default:
      throw KltSdkClient::KltSdkException("Unsupported login credential type.");
   }
   credential.serverAddress = MakeServerAddress(params.serverName, EffectivePort(params));
}

} // namespace YoxRuveDodCommon
