// Entry of the plug-in engine.
#include <cstdio>

int main(int, char **)
{
    std::fputs("Runvex: not yet available\n", stderr);
    return 1;
}
