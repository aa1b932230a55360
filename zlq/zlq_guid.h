// ZLQGUID: a plain 16-byte identifier value.
#pragma once

#include <cstdint>

#include "zlq/zlq_export.h"

class ZLQ_API ZLQGUID
{
public:
    ZLQGUID();
    ZLQGUID &operator=(const ZLQGUID &other);

    bool operator==(const ZLQGUID &other) const;
    bool operator!=(const ZLQGUID &other) const;
    // Orders by the first, second and third part, then the eight bytes, each
    // as an unsigned number.
    bool operator<(const ZLQGUID &other) const;
    bool operator>(const ZLQGUID &other) const;

    uint32_t mData1;
    uint16_t mData2;
    uint16_t mData3;
    uint8_t mData4[8];
};
