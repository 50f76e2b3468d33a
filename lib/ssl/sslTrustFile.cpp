/*
 * The trust file read lazily (sslTrustFile.h): split into PEM blocks at load, each block's
 * subject name taken from its encoding by a walk over the certificate's first fields, and a
 * certificate decoded only when a chain check can ask for its subject.
 */
#include "ssl/sslTrustFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kExplicitVersion = 0xa0;

/* One certificate of the file. */
struct TrustEntry {
   std::vector<uint8_t> der;
   bool withTrust = false;       /* a "TRUSTED CERTIFICATE" block: the certificate and its settings */
   X509_NAME *subject = nullptr; /* read from the encoding at load */
   bool decoded = false;         /* decoded and added to a store once: never again */
};

/*
 * One tag-length-value at p, before end: its tag, its content and what follows it. Short
 * tags and definite lengths only, as DER has them.
 */
bool
ReadTlv(const uint8_t *p, const uint8_t *end, uint8_t *tag, const uint8_t **content,
        const uint8_t **next)
{
   if (end - p < 2 || (p[0] & 0x1f) == 0x1f) {
      return false;
   }
   *tag = p[0];
   size_t length = p[1];
   p += 2;
   if ((length & 0x80) != 0) {
      const size_t bytes = length & 0x7f;
      if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - p) < bytes) {
         return false;
      }
      length = 0;
      for (size_t i = 0; i < bytes; i++) {
         length = length << 8 | *p++;
      }
   }
   if (static_cast<size_t>(end - p) < length) {
      return false;
   }
   *content = p;
   *next = p + length;
   return true;
}

/* The whole file through the platform table; false when it cannot be read. */
bool
ReadWholeFile(const char *path, std::string *bytes)
{
   int fd = Platform_Open(path, O_RDONLY | O_CLOEXEC, 0);
   if (fd < 0) {
      return false;
   }
   char buffer[65536];
   ssize_t n;
   while ((n = Platform_Read(fd, buffer, sizeof buffer)) > 0) {
      bytes->append(buffer, static_cast<size_t>(n));
   }
   Platform_Close(fd);
   return n == 0;
}

/* The entry of a PEM block, or false for a block that is no certificate or cannot be read. */
bool
EntryOf(const char *name, const unsigned char *data, long length, TrustEntry *entry)
{
   entry->withTrust = strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
   if (!entry->withTrust && strcmp(name, PEM_STRING_X509) != 0 &&
       strcmp(name, PEM_STRING_X509_OLD) != 0) {
      return false;
   }
   const uint8_t *subject = nullptr;
   size_t subjectLength = 0;
   if (!SSLCertSubjectDer(data, static_cast<size_t>(length), &subject, &subjectLength)) {
      return false;
   }
   const unsigned char *p = subject;
   entry->subject = SSLWrapper::d2i_X509_NAME(nullptr, &p, static_cast<long>(subjectLength));
   if (entry->subject == nullptr) {
      return false;
   }
   entry->der.assign(data, data + length);
   return true;
}

/* The entry's certificate, decoded with its trust settings when the block has them. */
X509 *
Decode(const TrustEntry &entry)
{
   const unsigned char *p = entry.der.data();
   const long length = static_cast<long>(entry.der.size());
   return entry.withTrust ? SSLWrapper::d2i_X509_AUX(nullptr, &p, length)
                          : SSLWrapper::d2i_X509(nullptr, &p, length);
}

} // namespace

struct SSLTrustFile {
   std::mutex lock;
   std::vector<TrustEntry> entries;
   size_t decoded = 0;
};

extern "C" {

bool
SSLCertSubjectDer(const uint8_t *der, size_t length, const uint8_t **subject,
                  size_t *subjectLength)
{
   if (der == nullptr) {
      return false;
   }
   const uint8_t *end = der + length;
   uint8_t tag;
   const uint8_t *content;
   const uint8_t *next;
   /* Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serial,
    * signature, issuer, validity, subject, ... }, ... } */
   if (!ReadTlv(der, end, &tag, &content, &next) || tag != kSequence) {
      return false;
   }
   end = next;
   if (!ReadTlv(content, end, &tag, &content, &next) || tag != kSequence) {
      return false;
   }
   end = next;
   const uint8_t *at = content;
   if (!ReadTlv(at, end, &tag, &content, &next)) {
      return false;
   }
   if (tag == kExplicitVersion) {
      at = next;
      if (!ReadTlv(at, end, &tag, &content, &next)) {
         return false;
      }
   }
   if (tag != kInteger) {
      return false;
   }
   for (int field = 0; field < 3; field++) { /* signature, issuer, validity */
      at = next;
      if (!ReadTlv(at, end, &tag, &content, &next) || tag != kSequence) {
         return false;
      }
   }
   at = next;
   if (!ReadTlv(at, end, &tag, &content, &next) || tag != kSequence) {
      return false;
   }
   *subject = at;
   *subjectLength = static_cast<size_t>(next - at);
   return true;
}

SSLTrustFile *
SSLTrustFile_Load(const char *path)
{
   PlatformErrorStateSaver keep;
   std::string bytes;
   if (path == nullptr || !ReadWholeFile(path, &bytes) || bytes.size() > INT_MAX) {
      return nullptr;
   }
   BIO *in = SSLWrapper::BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
   if (in == nullptr) {
      return nullptr;
   }
   auto *file = new SSLTrustFile;
   char *name = nullptr;
   char *header = nullptr;
   unsigned char *data = nullptr;
   long length = 0;
   while (SSLWrapper::PEM_read_bio(in, &name, &header, &data, &length) == 1) {
      TrustEntry entry;
      if (EntryOf(name, data, length, &entry)) {
         file->entries.push_back(std::move(entry));
      }
      SSLWrapper::CRYPTO_free(name, __FILE__, __LINE__);
      SSLWrapper::CRYPTO_free(header, __FILE__, __LINE__);
      SSLWrapper::CRYPTO_free(data, __FILE__, __LINE__);
   }
   SSLWrapper::BIO_free(in);
   /* The end of the blocks leaves a "no start line" error behind. */
   SSLWrapper::ERR_clear_error();
   return file;
}

void
SSLTrustFile_Free(SSLTrustFile *file)
{
   if (file == nullptr) {
      return;
   }
   for (TrustEntry &entry : file->entries) {
      SSLWrapper::X509_NAME_free(entry.subject);
   }
   delete file;
}

size_t
SSLTrustFile_Count(const SSLTrustFile *file)
{
   return file != nullptr ? file->entries.size() : 0;
}

size_t
SSLTrustFile_DecodedCount(const SSLTrustFile *file)
{
   return file != nullptr ? file->decoded : 0;
}

void
SSLTrustFile_AddReachable(SSLTrustFile *file, X509_STORE *store, X509 *leaf,
                          stack_st_X509 *helpers)
{
   if (file == nullptr || store == nullptr || leaf == nullptr) {
      return;
   }
   /* The names a chain can look up; each belongs to a certificate held until the end. */
   std::vector<const X509_NAME *> wanted = {SSLWrapper::X509_get_subject_name(leaf),
                                            SSLWrapper::X509_get_issuer_name(leaf)};
   auto *others = reinterpret_cast<OPENSSL_STACK *>(helpers);
   const int count = others != nullptr ? SSLWrapper::OPENSSL_sk_num(others) : 0;
   for (int i = 0; i < count; i++) {
      auto *helper = static_cast<X509 *>(SSLWrapper::OPENSSL_sk_value(others, i));
      wanted.push_back(SSLWrapper::X509_get_subject_name(helper));
      wanted.push_back(SSLWrapper::X509_get_issuer_name(helper));
   }
   std::vector<X509 *> added;
   {
      std::lock_guard<std::mutex> hold(file->lock);
      for (size_t w = 0; w < wanted.size(); w++) {
         for (TrustEntry &entry : file->entries) {
            if (entry.decoded || SSLWrapper::X509_NAME_cmp(entry.subject, wanted[w]) != 0) {
               continue;
            }
            entry.decoded = true;
            file->decoded++;
            X509 *cert = Decode(entry);
            if (cert == nullptr) {
               continue;
            }
            (void)SSLWrapper::X509_STORE_add_cert(store, cert);
            added.push_back(cert);
            wanted.push_back(SSLWrapper::X509_get_issuer_name(cert));
         }
      }
   }
   for (X509 *cert : added) {
      SSLWrapper::X509_free(cert);
   }
   SSLWrapper::ERR_clear_error();
}

} // extern "C"
