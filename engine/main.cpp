// Entry of the plug-in engine.
#include "engine/RVXCoreMain.h"

int main(int argc, char **argv)
{
    return RVXCoreMain(argc, argv);
}
