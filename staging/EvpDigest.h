// One running digest of the system's digest library (MD5 or SHA-256).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

class EvpDigest {
public:
    explicit EvpDigest(const EVP_MD *kind) : m_kind(kind), m_context(EVP_MD_CTX_new()) { restart(); }
    ~EvpDigest() { EVP_MD_CTX_free(m_context); }
    EvpDigest(const EvpDigest &) = delete;
    EvpDigest &operator=(const EvpDigest &) = delete;

    void restart()
    {
        if (m_context == nullptr || EVP_DigestInit_ex(m_context, m_kind, nullptr) != 1)
            throw std::string("FileDigest ERROR: digest not available");
    }
    void add(const void *data, std::size_t length) { EVP_DigestUpdate(m_context, data, length); }
    // Writes the digest bytes (16 for MD5, 32 for SHA-256) and restarts.
    void finish(unsigned char *digest)
    {
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context, digest, &length);
        restart();
    }

private:
    const EVP_MD *m_kind;
    EVP_MD_CTX *m_context;
};
