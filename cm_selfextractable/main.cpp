// Entry of the package program. The real start-up and main sequence live in
// entry/; this file only hands control over.
#include <cstdio>

int main(int, char **)
{
    std::fputs("updpkg: not yet available\n", stderr);
    return 1;
}
