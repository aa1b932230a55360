// Test tool: one update-permission collection, made as the package program
// makes it, in a process of its own; prints "mask <n>".
#include "identity/pmdata/pm_data_collector.h"

#include <cstdio>

int main()
{
    const int mask = pmdata::GetPMUpdateControlFlags();
    std::printf("mask %d\n", mask);
    return 0;
}
