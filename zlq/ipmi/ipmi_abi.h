// Structures and request codes of the Linux OpenIPMI character device
// (/dev/ipmi0). They are the kernel's user-space ABI on 64-bit Linux; the
// static assertions pin the sizes and the ioctl numbers that follow from them.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace zlqipmi {

// Address of the system interface: the local management controller.
struct IPMISystemInterfaceAddr {
    int addr_type;        // kSystemInterfaceAddrType
    short channel;        // kBmcChannel
    unsigned char lun;
};

struct IPMIMessage {
    unsigned char netfn;
    unsigned char cmd;
    unsigned short data_len;
    unsigned char* data;
};

// Argument of IPMICTL_SEND_COMMAND.
struct IPMIRequestBlock {
    unsigned char* addr;
    unsigned int addr_len;
    long msgid;
    IPMIMessage msg;
};

// Argument of IPMICTL_RECEIVE_MSG_TRUNC.
struct IPMIReceiveBlock {
    int recv_type;
    unsigned char* addr;
    unsigned int addr_len;
    long msgid;
    IPMIMessage msg;
};

inline constexpr int kSystemInterfaceAddrType = 0x0C;
inline constexpr short kBmcChannel = 0x0F;
inline constexpr int kResponseRecvType = 1;
inline constexpr unsigned char kIoctlMagic = 'i';

inline constexpr unsigned long kIoctlReceiveMsgTrunc =
    _IOWR(kIoctlMagic, 11, IPMIReceiveBlock);
inline constexpr unsigned long kIoctlSendCommand =
    _IOR(kIoctlMagic, 13, IPMIRequestBlock);

static_assert(sizeof(IPMISystemInterfaceAddr) == 8);
static_assert(sizeof(IPMIMessage) == 16);
static_assert(sizeof(IPMIRequestBlock) == 40);
static_assert(sizeof(IPMIReceiveBlock) == 48);
static_assert(kIoctlSendCommand == 0x8028690dUL);
static_assert(kIoctlReceiveMsgTrunc == 0xc030690bUL);

}  // namespace zlqipmi
