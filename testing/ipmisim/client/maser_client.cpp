// Small program for black-box tests of the staging code's conversation with
// the controller: it binds the IPMI library, learns the generation, opens
// an extended partition-service session, reads the partition index and
// information and ends the session, printing one line per step.
#include <cstdio>

#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

int main()
{
    int init = InitZLQIPMILibrary();
    std::printf("init %d\n", init);
    if (init != 0) {
        ReleaseZLQIPMILibrary();
        return 1;
    }
    int status = 0;
    {
        secureMaser maser;
        std::printf("generation %d\n", secureMaser::GetSystemGeneration());
        int type = maser.GetMaserType();
        bool enabled = maser.IsMaserEnabled();
        std::printf("type %d enabled %d\n", type, enabled ? 1 : 0);
        int begun = maser.BeginMaserSessionExtended(1200);
        std::printf("begin %d handle %04x\n", begun, maser.session.handle);
        unsigned staticBitmap = maser.getPartIndexInfo();
        std::printf("static %04x dynamic %04x\n", staticBitmap, maser.session.dynamicPartitions);
        maser.getPartInfo(static_cast<unsigned short>(staticBitmap));
        for (unsigned row = 1; row < kPartitionRows; ++row)
            if (maserPartInfo[row].present)
                std::printf("present %s %04x\n", maserPartInfo[row].volumeLabel.c_str(),
                            maserPartInfo[row].bmcPartitionId);
        bool ended = maser.EndMaserSession();
        std::printf("end %d error %d\n", ended ? 1 : 0, maser.getTORQError());
        status = begun == 1 && ended ? 0 : 1;
    }
    ReleaseZLQIPMILibrary();
    return status;
}
