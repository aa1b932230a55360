// Device record shared by pointer with the plug-in modules, and its
// sub-records. The modules are built separately against this header, so
// the member order and types below are a memory-layout contract: no base
// class, no virtual function, no member added, removed or moved.
//
// This header stands alone: it needs nothing but the C++ standard library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// PCI identity of a device as text, with the identifiers in hexadecimal when they are set from
// numbers. Six strings of 32 bytes make the 192 bytes checked below.
struct SPCIInfo {
    std::string componentID;
    std::string deviceID;
    std::string subDeviceID;
    std::string vendorID;
    std::string subVendorID;
    std::string display;
};

// One operating system entry in a record's dependency list. Nine strings of 32 bytes make 288; the
// list lives in a vector, so a change of this size would shift its second and later elements for a
// module built with the old one.
struct SOSInfo {
    std::string majorVersion;
    std::string minorVersion;
    std::string spMajorVersion;
    std::string spMinorVersion;
    std::string osVendor;
    std::string osArch;
    std::string reserved1;
    std::string reserved2;
    std::string buildNumber;
};

// Held by pointer in the record that owns it. It has value semantics of its own, which lets the
// record duplicate an entry with a plain copy construction.
class CDeviceApplicationInfo {
public:
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
};

// Embedded by value as the record's last member, so its four strings (128 bytes) count directly
// towards the record's size.
struct KRVCSystemInfo {
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
};

// Five bytes of data, rounded up to 6 because the leading short needs 2-byte alignment. The
// segment comes first here but last in the four-argument setBDFInfo, which matters when filling
// the structure with a brace list.
struct _BDFInfo {
    unsigned short segment;
    unsigned char busNumber;
    unsigned char deviceNumber;
    unsigned char functionNumber;
};

// Named ahead because the class grants it access, while its definition must follow the class:
// sizeof and offsetof need the complete type.
struct CDeviceInfoLayout;

// To appear as a device in the inventory document, a record needs status 0 and a device type of
// PCI or non-PCI. With any other status the writer emits its message number and error text
// instead; with status 0 and no type set it emits nothing for the record.
class CDeviceInfo {
public:
    // Both are 32-bit; any value a module stores is representable.
    enum eDeviceType : int { DEVICE_TYPE_NOT_SET = 0, DEVICE_TYPE_PCI = 1, DEVICE_TYPE_NON_PCI = 2 };
    // No enumerator is 0, so the constructors start from DEPENDENCY_HARD rather than from a zero
    // value.
    enum eDependencyType : int { DEPENDENCY_HARD = 1, DEPENDENCY_SOFT = 2 };

    // Starts with status -1, which the inventory writer treats as a failure: a module must set
    // status 0 itself once a device has been read successfully.
    CDeviceInfo();
    CDeviceInfo(const CDeviceInfo &other);
    CDeviceInfo &operator=(const CDeviceInfo &other);
    ~CDeviceInfo();

    // Getters that return by value hand out copies, so changing the result leaves the record as it
    // was. getApplicationInfo and getSystemInfo are the exceptions: they point into the record.
    std::string getReleaseID() const { return releaseID; }
    void setReleaseID(std::string value) { releaseID = value; }
    std::string getComponentID() const { return componentID; }
    void setComponentID(std::string value) { componentID = value; }
    std::string getParentComponentID() const { return parentComponentID; }
    void setParentComponentID(std::string value) { parentComponentID = value; }
    eDeviceType getParentDeviceType() const { return parentDeviceType; }
    void setParentDeviceType(eDeviceType value) { parentDeviceType = value; }
    std::string getComponentType() const { return componentType; }
    void setComponentType(std::string value) { componentType = value; }
    // Written as the display attribute of the Application element, whereas getDisplay supplies
    // that of the Device element.
    std::string getDeviceName() const { return deviceName; }
    void setDeviceName(std::string value) { deviceName = value; }
    std::string getVersion() const { return version; }
    void setVersion(std::string value) { version = value; }
    SPCIInfo getPCIInfo() const { return pciInfo; }
    // Takes all six texts as given, without bringing the identifiers to the lower-case form
    // without leading zeros that the numeric overload produces.
    void setPCIInfo(SPCIInfo value) { pciInfo = value; }
    void setPCIInfo(unsigned int deviceID, unsigned int subDeviceID, unsigned int vendorID, unsigned int subVendorID);
    eDeviceType getDeviceType() const { return deviceType; }
    void setDeviceType(eDeviceType value) { deviceType = value; }
    eDependencyType getDependencyType() const { return dependencyType; }
    void setDependencyType(eDependencyType value) { dependencyType = value; }
    std::string getDependencyContext() const { return dependencyContext; }
    void setDependencyContext(std::string value) { dependencyContext = value; }
    std::vector<std::string> getDepenendencyPlatforms() const { return dependencyPlatforms; }
    void setDependencyPlatforms(std::vector<std::string> value) { dependencyPlatforms = value; }
    std::vector<SPCIInfo> getParentPCIInfo() const { return parentPCIInfo; }
    // The reference is not const, so a temporary cannot be passed, but the caller's list is only
    // copied and stays unchanged.
    void setParentPCIInfo(std::vector<SPCIInfo> &value) { parentPCIInfo = value; }
    std::vector<SOSInfo> getDependencyOS() const { return dependencyOS; }
    void setDependencyOS(std::vector<SOSInfo> value) { dependencyOS = value; }
    // Gives the live list, valid as long as the record. An entry added through it will be deleted
    // by the record, and one taken out becomes the caller's to delete. Entries may be null after
    // direct changes, so check them before use.
    std::vector<CDeviceApplicationInfo *> *getApplicationInfo() { return &applicationInfo; }
    void setApplicationInfo(CDeviceApplicationInfo *entry);
    int getMessageID() const { return messageID; }
    void setMessageID(int value) { messageID = value; }
    int getStatus() const { return status; }
    void setStatus(int value) { status = value; }
    std::string getErrorMsg() const { return errorMsg; }
    void setErrorMsg(std::string value) { errorMsg = value; }
    int getUpdateStatus() const { return updateStatus; }
    void setUpdateStatus(int value) { updateStatus = value; }
    std::string getDisplay() const { return display; }
    void setDisplay(std::string value) { display = value; }
    std::string getDetail() const { return detail; }
    void setDetail(std::string value) { detail = value; }
    // Not const because it rewrites the stored separators, so it cannot be called through a
    // pointer to a const record.
    std::string getFilePath();
    void setFilePath(std::string value) { filePath = value; }
    std::string getCurrentVersion() const { return currentVersion; }
    void setCurrentVersion(std::string value) { currentVersion = value; }
    std::string getEnumId() const { return enumId; }
    void setEnumId(std::string value) { enumId = value; }
    bool getRebootRequired() const { return rebootRequired; }
    void setRebootRequired(bool value) { rebootRequired = value; }
    bool getColdPowerCycleRequired() const { return coldPowerCycleRequired; }
    void setColdPowerCycleRequired(bool value) { coldPowerCycleRequired = value; }
    _BDFInfo getBDFInfo() const { return bdfInfo; }
    void setBDFInfo(_BDFInfo value) { bdfInfo = value; }
    // Leaves the separate bus, deviceBus and deviceBusFunction fields alone.
    void setBDFInfo(unsigned char bus, unsigned char device, unsigned char function, unsigned short segment);
    std::string getDeviceIdentifier() const { return deviceIdentifier; }
    void setDeviceIdentifier(std::string value) { deviceIdentifier = value; }
    unsigned int getDeviceUdpateID() const { return deviceUpdateID; }
    void setDeviceUdpateID(unsigned int value) { deviceUpdateID = value; }
    unsigned short getDeviceSpecificID() const { return deviceSpecificID; }
    void setDeviceSpecificID(unsigned short value) { deviceSpecificID = value; }
    // This value and the two that follow are independent of bdfInfo: setting one side does not
    // update the other, and checkForEquality reads bdfInfo only.
    int getBus() const { return bus; }
    void setBus(int value) { bus = value; }
    int get_DeviceBus() const { return deviceBus; }
    void setDeviceBus(int value) { deviceBus = value; }
    int get_DeviceBusFunction() const { return deviceBusFunction; }
    void setDeviceBusFunction(int value) { deviceBusFunction = value; }
    // An opaque pointer the record neither interprets nor releases; its lifetime is up to whoever
    // set it.
    void *getDeviceHandle() const { return deviceHandle; }
    void setDeviceHandle(void *value) { deviceHandle = value; }
    // When this is empty, the inventory writer leaves the FQDD attribute out altogether.
    std::string getFQDDInfo() const { return FQDD; }
    void setFQDDInfo(std::string value) { FQDD = value; }
    // Points at the embedded member, so it is never null, must not be deleted and is valid only
    // while the record lives.
    KRVCSystemInfo *getSystemInfo() { return &systemInfo; }
    void setSystemInfo(KRVCSystemInfo *value);

    bool operator==(CDeviceInfo other) const;
    bool checkForEquality(const CDeviceInfo *other) const;
    bool checkForEqualityMIC(const CDeviceInfo *other) const;

private:
    // The member offsets are taken outside the class, and offsetof obeys access control, so
    // private members need this.
    friend struct CDeviceInfoLayout;

    void deleteApplicationInfo();
    void copyFrom(const CDeviceInfo &other);

    // From here on each member's place follows from those before it, padding included. Strings and
    // vectors need 8-byte alignment, so a lone 4-byte field such as parentDeviceType is followed
    // by 4 unused bytes.
    std::string releaseID;
    std::string componentID;
    std::string parentComponentID;
    eDeviceType parentDeviceType;
    std::string componentType;
    std::string deviceName;
    std::string version;
    SPCIInfo pciInfo;
    eDeviceType deviceType;
    eDependencyType dependencyType;
    std::string dependencyContext;
    std::vector<std::string> dependencyPlatforms;
    std::vector<SPCIInfo> parentPCIInfo;
    std::vector<SOSInfo> dependencyOS;
    // Owning pointers: the destructor deletes whatever is in here.
    std::vector<CDeviceApplicationInfo *> applicationInfo;
    int messageID;
    int status;
    std::string errorMsg;
    int updateStatus;
    std::string display;
    std::string detail;
    std::string filePath;
    std::string currentVersion;
    std::string enumId;
    bool rebootRequired;
    bool coldPowerCycleRequired;
    _BDFInfo bdfInfo;
    std::string deviceIdentifier;
    unsigned int deviceUpdateID;
    unsigned short deviceSpecificID;
    int bus;
    int deviceBus;
    int deviceBusFunction;
    void *deviceHandle;
    std::string FQDD;
    KRVCSystemInfo systemInfo;
};

// The two entry functions of a module, as the engine calls them (their
// names come from config.xml). The inventory entry appends one record per
// device it finds, allocated with new: the engine owns and deletes them from
// then on. The update entry changes the records of the list in place. The
// two other lists of the inventory entry come empty and are dropped
// afterwards; neither return value is used.
using CorvaneInventoryEntry = int(std::vector<CDeviceInfo *> &devices, std::vector<std::string> &strings,
                                  std::vector<SPCIInfo> &pciInfo);
using CorvaneUpdateEntry = int(std::vector<CDeviceInfo *> &devices);

// Size and member offsets of the record as this compiler lays it out, in
// declared order, followed by the sizes of the sub-records. Used by the
// layout checks below and by the layout probe that plug-in builds can run.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
// Works out the layout at compile time, so the checks below cost nothing at run time. Index 0 is
// the record's size, 1 to 36 are the member offsets and 37 to 41 the sub-record sizes; the checks
// address entries by index, so the order of this list must not change.
struct CDeviceInfoLayout {
    // One record size, 36 offsets and 5 sub-record sizes. A longer list would not compile, while a
    // shorter one would end in zeros.
    static constexpr std::size_t kCount = 42;
    static constexpr std::size_t values[kCount] = {
        sizeof(CDeviceInfo),
        offsetof(CDeviceInfo, releaseID),
        offsetof(CDeviceInfo, componentID),
        offsetof(CDeviceInfo, parentComponentID),
        offsetof(CDeviceInfo, parentDeviceType),
        offsetof(CDeviceInfo, componentType),
        offsetof(CDeviceInfo, deviceName),
        offsetof(CDeviceInfo, version),
        offsetof(CDeviceInfo, pciInfo),
        offsetof(CDeviceInfo, deviceType),
        offsetof(CDeviceInfo, dependencyType),
        offsetof(CDeviceInfo, dependencyContext),
        offsetof(CDeviceInfo, dependencyPlatforms),
        offsetof(CDeviceInfo, parentPCIInfo),
        offsetof(CDeviceInfo, dependencyOS),
        offsetof(CDeviceInfo, applicationInfo),
        offsetof(CDeviceInfo, messageID),
        offsetof(CDeviceInfo, status),
        offsetof(CDeviceInfo, errorMsg),
        offsetof(CDeviceInfo, updateStatus),
        offsetof(CDeviceInfo, display),
        offsetof(CDeviceInfo, detail),
        offsetof(CDeviceInfo, filePath),
        offsetof(CDeviceInfo, currentVersion),
        offsetof(CDeviceInfo, enumId),
        offsetof(CDeviceInfo, rebootRequired),
        offsetof(CDeviceInfo, coldPowerCycleRequired),
        offsetof(CDeviceInfo, bdfInfo),
        offsetof(CDeviceInfo, deviceIdentifier),
        offsetof(CDeviceInfo, deviceUpdateID),
        offsetof(CDeviceInfo, deviceSpecificID),
        offsetof(CDeviceInfo, bus),
        offsetof(CDeviceInfo, deviceBus),
        offsetof(CDeviceInfo, deviceBusFunction),
        offsetof(CDeviceInfo, deviceHandle),
        offsetof(CDeviceInfo, FQDD),
        offsetof(CDeviceInfo, systemInfo),
        sizeof(SPCIInfo),
        sizeof(SOSInfo),
        sizeof(CDeviceApplicationInfo),
        sizeof(KRVCSystemInfo),
        sizeof(_BDFInfo),
    };
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The contract as measured on x86-64 with libstdc++'s C++11 string ABI, the
// platform the engine is built for. A module built for anything else would
// compile and link, and the engine would then misread every record it hands
// over: such a build stops here.
#if !defined(__x86_64__) || defined(__ILP32__)
#error "CDeviceInfo layout: build device modules for x86-64 (64-bit pointers), as the engine is built"
#endif
#if !defined(__GLIBCXX__)
#error "CDeviceInfo layout: build device modules with libstdc++ (g++, or clang++ without -stdlib=libc++)"
#endif
#if !_GLIBCXX_USE_CXX11_ABI
// -D_GLIBCXX_USE_CXX11_ABI=0 gives std::string another layout.
#error "CDeviceInfo layout: build device modules with the C++11 string ABI (_GLIBCXX_USE_CXX11_ABI=1)"
#endif
// These sizes fix every gap between members, so they are checked before the offsets that depend on
// them.
static_assert(sizeof(void *) == 8 && sizeof(int) == 4 && sizeof(bool) == 1,
              "CDeviceInfo layout: the engine's records need 64-bit pointers, 32-bit int and 1-byte bool");
// In libstdc++ this is a pointer, a length and a 16-byte area that holds short texts or the
// capacity.
static_assert(sizeof(std::string) == 32, "CDeviceInfo layout: std::string differs from the engine's (32 bytes)");
// Three pointers of 8 bytes, whatever the element type. Debug mode adds bookkeeping to each
// container and so moves all that follows the first vector.
static_assert(sizeof(std::vector<std::string>) == 24 && sizeof(std::vector<CDeviceApplicationInfo *>) == 24,
              "CDeviceInfo layout: std::vector differs from the engine's (24 bytes); is _GLIBCXX_DEBUG defined?");
// systemInfo starts at 840 and takes 128 bytes, giving 968. Packing would remove the padding and
// make the record smaller.
static_assert(CDeviceInfoLayout::values[0] == 968,
              "CDeviceInfo layout: the record's size differs from the engine's (968 bytes); is -fpack-struct given?");
// Three strings of 32 bytes come before it.
static_assert(CDeviceInfoLayout::values[4] == 96, "CDeviceInfo layout: parentDeviceType moved");
// The enum ends at 100, padding brings the next string to 104, and three strings later comes 200.
static_assert(CDeviceInfoLayout::values[8] == 200, "CDeviceInfo layout: pciInfo moved");
static_assert(CDeviceInfoLayout::values[9] == 392, "CDeviceInfo layout: deviceType moved");
static_assert(CDeviceInfoLayout::values[10] == 396, "CDeviceInfo layout: dependencyType moved");
// dependencyContext starts at 400 and ends at 432; three vectors of 24 bytes then lead to 504.
static_assert(CDeviceInfoLayout::values[15] == 504, "CDeviceInfo layout: applicationInfo moved");
static_assert(CDeviceInfoLayout::values[16] == 528, "CDeviceInfo layout: messageID moved");
static_assert(CDeviceInfoLayout::values[17] == 532, "CDeviceInfo layout: status moved");
// status ends at 536, and errorMsg takes the next 32 bytes.
static_assert(CDeviceInfoLayout::values[19] == 568, "CDeviceInfo layout: updateStatus moved");
// updateStatus ends at 572 and is padded to 576; five strings of 32 bytes follow.
static_assert(CDeviceInfoLayout::values[25] == 736, "CDeviceInfo layout: rebootRequired moved");
// The two bools fill 736 and 737, and 738 already suits the 2-byte alignment, so no gap appears.
static_assert(CDeviceInfoLayout::values[27] == 738, "CDeviceInfo layout: bdfInfo moved");
// bdfInfo ends at 744, where deviceIdentifier starts and takes 32 bytes.
static_assert(CDeviceInfoLayout::values[29] == 776, "CDeviceInfo layout: deviceUpdateID moved");
static_assert(CDeviceInfoLayout::values[30] == 780, "CDeviceInfo layout: deviceSpecificID moved");
// The 2-byte identifier ends at 782 and is padded to 784; three ints reach 796, and the pointer
// needs a multiple of 8.
static_assert(CDeviceInfoLayout::values[34] == 800, "CDeviceInfo layout: deviceHandle moved");
static_assert(CDeviceInfoLayout::values[35] == 808, "CDeviceInfo layout: FQDD moved");
static_assert(CDeviceInfoLayout::values[36] == 840, "CDeviceInfo layout: systemInfo moved");
// Elements of a vector are stepped through by their size, so a mismatch here would misplace list
// entries even where the record itself still fits.
static_assert(sizeof(SPCIInfo) == 192 && sizeof(SOSInfo) == 288 && sizeof(KRVCSystemInfo) == 128 &&
                  sizeof(_BDFInfo) == 6,
              "CDeviceInfo layout: a sub-record's size differs from the engine's");
