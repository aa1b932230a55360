/*
 * Copies and compares a 16-byte identifier held as one 32-bit part, two 16-bit parts and eight
 * bytes. Inequality and greater-than are derived from equality and less-than, so a change to
 * either base operator carries over.
 */
#include "zlq/zlq_guid.h"

#include <cstring>
#include <tuple>

ZLQGUID::ZLQGUID() : mData1(0), mData2(0), mData3(0), mData4{} {}

ZLQGUID &ZLQGUID::operator=(const ZLQGUID &other)
{
    mData1 = other.mData1;
    mData2 = other.mData2;
    mData3 = other.mData3;
    std::memcpy(mData4, other.mData4, sizeof mData4);
    return *this;
}

bool ZLQGUID::operator==(const ZLQGUID &other) const
{
    return mData1 == other.mData1 && mData2 == other.mData2 && mData3 == other.mData3
           && std::memcmp(mData4, other.mData4, sizeof mData4) == 0;
}

bool ZLQGUID::operator!=(const ZLQGUID &other) const
{
    return !(*this == other);
}

bool ZLQGUID::operator<(const ZLQGUID &other) const
{
    if (mData1 != other.mData1)
        return mData1 < other.mData1;
    if (mData2 != other.mData2)
        return mData2 < other.mData2;
    if (mData3 != other.mData3)
        return mData3 < other.mData3;
    // memcmp compares unsigned bytes and the first difference decides, so 0x7F sorts before 0x80.
    return std::memcmp(mData4, other.mData4, sizeof mData4) < 0;
}

bool ZLQGUID::operator>(const ZLQGUID &other) const
{
    return other < *this;
}
