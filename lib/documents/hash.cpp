#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <new>
#include <stdexcept>
#include <string>

#include "documents/document.h"

namespace morl {

namespace {

// libcrypto is loaded on the first hash, not when the program starts: mapping and relocating
// it takes milliseconds, more than the rest of the daemon's start-up together, and a daemon
// that is started only to serve a socket may not hash for a long time. The library is the
// system's own shared copy, of the major version these headers describe, so it still gets the
// system's updates; the package depends on it.
#define MORL_TEXT(x) #x
#define MORL_VERSION_TEXT(x) MORL_TEXT(x)
constexpr char cryptoLibrary[] = "libcrypto.so." MORL_VERSION_TEXT(OPENSSL_SHLIB_VERSION);

struct Crypto {
    decltype(&EVP_Digest) digest;
    const EVP_MD* sha256;
};

template <class F> F symbol(void* library, const char* name) {
    void* address = ::dlsym(library, name);
    if (address == nullptr)
        throw std::runtime_error(std::string("cannot use ") + cryptoLibrary + ": no " + name);
    return reinterpret_cast<F>(address);
}

// The method is fetched once: looking the algorithm up by name on every call costs as much as
// hashing a small document. Library and method live for the whole process: OpenSSL is told
// not to clean up at exit, since threads that are still hashing while the process exits would
// otherwise use a method that its exit handler has freed.
Crypto loadCrypto() {
    void* library = ::dlopen(cryptoLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr)
        throw std::runtime_error(std::string("cannot load ") + cryptoLibrary + ": " + ::dlerror());
    auto init = symbol<decltype(&OPENSSL_init_crypto)>(library, "OPENSSL_init_crypto");
    auto fetch = symbol<decltype(&EVP_MD_fetch)>(library, "EVP_MD_fetch");
    Crypto crypto{symbol<decltype(&EVP_Digest)>(library, "EVP_Digest"), nullptr};
    if (init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1 ||
        (crypto.sha256 = fetch(nullptr, "SHA256", nullptr)) == nullptr)
        throw std::runtime_error(std::string("cannot set up SHA-256 in ") + cryptoLibrary);
    return crypto;
}

const Crypto& crypto() {
    static const Crypto loaded = loadCrypto();
    return loaded;
}

} // namespace

void loadHashing() {
    crypto();
}

std::string hashDoc(std::string_view raw) {
    const Crypto& c = crypto();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (c.digest(raw.data(), raw.size(), digest, &length, c.sha256, nullptr) != 1)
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
