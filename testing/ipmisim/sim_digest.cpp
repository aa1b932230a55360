/*
 * Computes hexadecimal digests with libcrypto functions looked up at run time. The first HexDigest
 * call loads the library and later calls share the two pointers; a failure at any stage gives an
 * empty string.
 */
#include "testing/ipmisim/sim_digest.h"

#include <dlfcn.h>

#include <mutex>

namespace ipmisim {

namespace {

using GetDigestFn = const void *(*)(const char *);
using DigestFn = int (*)(const void *, size_t, unsigned char *, unsigned *, const void *, void *);

struct Crypto {
    GetDigestFn getDigest = nullptr;
    DigestFn digest = nullptr;
};

const Crypto &LoadCrypto()
{
    static Crypto crypto;
    static std::once_flag once;
    // Threads that arrive during the first load wait for it. A failed load is not tried again, and
    // the handle stays open because the pointers lead into the library.
    std::call_once(once, [] {
        void *lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return;
        crypto.getDigest = reinterpret_cast<GetDigestFn>(::dlsym(lib, "EVP_get_digestbyname"));
        crypto.digest = reinterpret_cast<DigestFn>(::dlsym(lib, "EVP_Digest"));
    });
    return crypto;
}

} // namespace

std::string HexDigest(const std::string &bytes, const char *algorithm)
{
    const Crypto &crypto = LoadCrypto();
    if (crypto.getDigest == nullptr || crypto.digest == nullptr)
        return "";
    const void *md = crypto.getDigest(algorithm);
    // 64 bytes hold the longest digest OpenSSL's EVP interface returns, that of SHA-512.
    unsigned char digest[64];
    unsigned length = 0;
    if (md == nullptr || crypto.digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1)
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // The high half comes first: byte 0x3F becomes "3f".
    for (unsigned i = 0; i < length; ++i)
        text += {hex[digest[i] >> 4], hex[digest[i] & 0x0F]};
    return text;
}

} // namespace ipmisim
