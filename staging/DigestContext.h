// One running digest (MD5 or SHA-256), over the digest code of OpenSSL's
// static library linked into the program: the server needs no digest
// library of its own, and none is loaded or relocated at start-up.
#pragma once

#include <cstddef>

#include <openssl/md5.h>
#include <openssl/sha.h>

class DigestContext {
public:
    enum class Kind { Md5, Sha256 };

    explicit DigestContext(Kind kind);

    void restart();
    void add(const void *data, std::size_t length);
    // Writes the digest bytes (16 for MD5, 32 for SHA-256) and restarts.
    void finish(unsigned char *digest);

private:
    Kind m_kind;
    union {
        MD5_CTX md5;
        SHA256_CTX sha256;
    } m_state;
};
