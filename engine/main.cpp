// Entry of the plug-in engine.
#include "engine/RVXCoreMain.h"

int main(int argc, char **argv)
{
    PrepareEngineProcess();
    return RVXCoreMain(argc, argv);
}
