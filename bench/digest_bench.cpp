// Digest of one file through the staging code's digest classes, for the
// comparison with md5sum and sha256sum (bench/digest_bench.py):
//   digest_bench md5|sha256 FILE
#include <cstdio>
#include <cstring>
#include <string>

#include "staging/Digest.h"

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "md5") != 0 && std::strcmp(argv[1], "sha256") != 0)) {
        std::fprintf(stderr, "usage: digest_bench md5|sha256 FILE\n");
        return 2;
    }
    std::string digest;
    if (std::strcmp(argv[1], "md5") == 0) {
        digest = md5wrapper().getHashFromFile(argv[2]);
    } else {
        char text[129] = {};
        try {
            CSHA().CalculateSHA256(argv[2], true, text);
        } catch (const std::string &message) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return 1;
        }
        digest = text;
    }
    std::printf("%s  %s\n", digest.c_str(), argv[2]);
    return digest == "-1" ? 1 : 0;
}
