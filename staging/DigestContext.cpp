// The digest functions used here are the ones OpenSSL 3 marks deprecated in
// favour of its provider interface; that interface would link the provider
// machinery (megabytes) into the program and read the server's OpenSSL
// configuration, while these are the same digest code alone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "staging/DigestContext.h"

DigestContext::DigestContext(Kind kind) : m_kind(kind), m_state{}
{
    restart();
}

void DigestContext::restart()
{
    if (m_kind == Kind::Md5)
        MD5_Init(&m_state.md5);
    else
        SHA256_Init(&m_state.sha256);
}

void DigestContext::add(const void *data, std::size_t length)
{
    if (m_kind == Kind::Md5)
        MD5_Update(&m_state.md5, data, length);
    else
        SHA256_Update(&m_state.sha256, data, length);
}

void DigestContext::finish(unsigned char *digest)
{
    if (m_kind == Kind::Md5)
        MD5_Final(digest, &m_state.md5);
    else
        SHA256_Final(digest, &m_state.sha256);
    restart();
}
