/*
 * Computes MD5 and SHA-256 through libcrypto functions looked up at run time. Construction loads
 * the library on first use, takes a context and selects the algorithm; bytes are then added, and
 * finishing writes the digest and starts afresh, so one object can make several digests in turn. A
 * constructed object implies a complete function table and a context, which is why adding and
 * finishing call through the pointers without a check.
 */
#include "staging/EvpDigest.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <string>

namespace {

// The system's digest library of the major version the build was made with.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below follows the major version");
constexpr char kLibraryName[] = "libcrypto.so.3";

// The entries of the library the digests use, each with the type its header
// declares.
struct DigestLibrary {
    // decltype does not evaluate its operand, so the header supplies the type without the program
    // having to link against the function.
    decltype(&EVP_md5) md5 = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;

    bool complete() const { return md5 && sha256 && newContext && freeContext && init && update && final; }
};

template <class Entry>
void resolve(void *handle, const char *name, Entry &entry)
{
    // dlsym gives null for a name it cannot find; complete() notices that later.
    entry = reinterpret_cast<Entry>(::dlsym(handle, name));
}

// Loaded once per process, by whichever thread digests first; stays loaded.
// All entries or none.
const DigestLibrary &library()
{
    // A failed load is kept as well: the empty table stays for the life of the process and no
    // second attempt is made.
    static const DigestLibrary loaded = [] {
        DigestLibrary entries;
        void *handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return entries;
        resolve(handle, "EVP_md5", entries.md5);
        resolve(handle, "EVP_sha256", entries.sha256);
        resolve(handle, "EVP_MD_CTX_new", entries.newContext);
        resolve(handle, "EVP_MD_CTX_free", entries.freeContext);
        resolve(handle, "EVP_DigestInit_ex", entries.init);
        resolve(handle, "EVP_DigestUpdate", entries.update);
        resolve(handle, "EVP_DigestFinal_ex", entries.final);
        return entries.complete() ? entries : DigestLibrary();
    }();
    return loaded;
}

} // namespace

// A null context is let through here, whether the library or the allocation failed; restart()
// turns it into the exception.
EvpDigest::EvpDigest(Kind kind) : m_kind(kind), m_context(library().complete() ? library().newContext() : nullptr)
{
    try {
        restart();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        if (m_context != nullptr)
            library().freeContext(m_context);
        throw;
    }
}

EvpDigest::~EvpDigest()
{
    if (m_context != nullptr)
        library().freeContext(m_context);
}

void EvpDigest::restart()
{
    const DigestLibrary &entries = library();
    // The null test comes first: without a context the table may be empty, and its pointers must
    // not be called.
    if (m_context == nullptr ||
        entries.init(m_context, m_kind == Kind::Md5 ? entries.md5() : entries.sha256(), nullptr) != 1)
        throw std::string("FileDigest ERROR: digest not available");
}

void EvpDigest::add(const void *data, std::size_t length)
{
    library().update(m_context, data, length);
}

void EvpDigest::finish(unsigned char *digest)
{
    unsigned int length = 0;
    library().final(m_context, digest, &length);
    // A finished context takes no more data until it is initialised again.
    restart();
}
