#include "staging/SecureMaser.h"

// Closes the copy list; its entries stay until the next StartCopyFile.
int secureMaser::EndCopyFile()
{
    l_state = 0;
    return 1;
}
