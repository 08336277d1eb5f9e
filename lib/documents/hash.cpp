#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>
#include <string>

#include "documents/document.h"

namespace morl {

namespace {

// The method is fetched once: looking the algorithm up by name on every call costs as much as
// hashing a small document. It lives for the whole process: OpenSSL is told not to clean up at
// exit, since threads that are still hashing while the process exits would otherwise use a
// method that its exit handler has freed.
const EVP_MD* sha256() {
    static const EVP_MD* const method = [] {
        if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
            throw std::bad_alloc();
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (md == nullptr)
            throw std::bad_alloc(); // the default provider always has SHA-256
        return md;
    }();
    return method;
}

} // namespace

std::string hashDoc(std::string_view raw) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(raw.data(), raw.size(), digest, &length, sha256(), nullptr) != 1)
        throw std::bad_alloc(); // SHA-256 only fails when OpenSSL cannot allocate
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0f]);
    }
    return hex;
}

} // namespace morl
