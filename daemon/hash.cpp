/*
 * Turns the exact bytes given, with no normalising, into 64 lowercase hex digits of SHA-256, so
 * even a whitespace change gives another hash.
 */
#include <openssl/evp.h>

#include <new>

#include "document.h"

namespace morl {

std::string hashDoc(std::string_view raw) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc(); // SHA-256 only fails when OpenSSL cannot allocate
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first, and leading zeros are kept: byte 0x0a becomes "0a", so the length
        // never varies.
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0f]);
    }
    return hex;
}

} // namespace morl
