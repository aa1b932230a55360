// Digests for the controller simulator's partition service, from the
// system's libcrypto loaded at the first use: the device shim is preloaded
// into every program a test runs, and linking libcrypto would load and
// relocate it at each of their starts.
#pragma once

#include <string>

namespace ipmisim {

// The digest of bytes by an OpenSSL digest name ("md5", "sha256") as
// lower-case hexadecimal characters; empty when libcrypto or the digest is
// not there.
std::string HexDigest(const std::string &bytes, const char *algorithm);

} // namespace ipmisim
