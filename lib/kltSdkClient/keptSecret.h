/*
 * Credentials a connection keeps for logging in again: held Base64-encoded, in memory only,
 * and wiped whenever they are replaced or released.
 *
 * A decoded copy lives in a SecretText, which wipes its bytes when it goes. Neither class can
 * be copied or moved: a moved string may leave the secret behind in the buffer it came from.
 */
#pragma once

#include <string>

namespace KltSdkClient {

class SecretText {
public:
   SecretText() = default;
   ~SecretText() { Wipe(); }
   SecretText(const SecretText &) = delete;
   SecretText &operator=(const SecretText &) = delete;

   const std::string &Get() const { return mText; }
   /* Replaces the text by the bytes, wiping the old ones first. */
   void Assign(const char *bytes, size_t length);
   void Wipe();

private:
   std::string mText;
};

class KeptSecret {
public:
   KeptSecret() = default;
   ~KeptSecret() { Clear(); }
   KeptSecret(const KeptSecret &) = delete;
   KeptSecret &operator=(const KeptSecret &) = delete;

   /* Keeps the Base64 encoding of the text; the previous encoding is wiped. */
   void Set(const std::string &clearText);
   /* Wipes and drops the encoding. */
   void Clear();
   bool IsEmpty() const { return mEncoded == nullptr || mEncoded[0] == '\0'; }
   /* The encoded text as kept (for tests that check nothing is kept in clear). */
   const char *Encoded() const { return mEncoded != nullptr ? mEncoded : ""; }
   /* Decodes into out. */
   void Reveal(SecretText &out) const;

private:
   char *mEncoded = nullptr; /* heap, NUL-terminated Base64 */
};

} // namespace KltSdkClient
