// One running digest of the system's digest library (MD5 or SHA-256).
//
// The library is loaded at the first digest a process makes instead of at
// its start: loading and relocating it cost every start of the engine and of
// the package program milliseconds, while most of their runs make no digest.
#pragma once

#include <cstddef>

struct evp_md_ctx_st;

class EvpDigest {
public:
    enum class Kind { Md5, Sha256 };

    // Throws the text "FileDigest ERROR: digest not available" when the
    // library or the digest cannot be had.
    explicit EvpDigest(Kind kind);
    ~EvpDigest();
    EvpDigest(const EvpDigest &) = delete;
    EvpDigest &operator=(const EvpDigest &) = delete;

    void restart();
    void add(const void *data, std::size_t length);
    // Writes the digest bytes (16 for MD5, 32 for SHA-256) and restarts.
    void finish(unsigned char *digest);

private:
    Kind m_kind;
    evp_md_ctx_st *m_context;
};
