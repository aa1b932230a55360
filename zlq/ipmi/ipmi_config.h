// Reader of the optional IPMI settings file ZLQIPMIConfig.xml.
#pragma once

#include "zlq/zlq_string.h"

#include <libxml/tree.h>

#include <mutex>

class IZLQIPMIConfiguration {
public:
    virtual bool Initialize() = 0;
    virtual bool GetConfigInt(const ZLQString& key, int* value) = 0;
    virtual void SetConfigurationFileName(ZLQString fileName) = 0;
    virtual ~IZLQIPMIConfiguration() = default;
    virtual bool Release() = 0;
};

// Layout of the file: the root's first child with name="Default", then that
// element's first child with name="Default", holds one element per key whose
// text is a decimal number:
//   <ZLQRoot><Device name="Default"><Config name="Default">
//     <RetryCount>3</RetryCount><RetryInterval>100</RetryInterval>
//   </Config></Device></ZLQRoot>
class ZLQIPMIXMLConfig : public IZLQIPMIConfiguration {
public:
    explicit ZLQIPMIXMLConfig(const ZLQString& fileName);
    ~ZLQIPMIXMLConfig() override;

    // Parses the file once; true while a parsed document is held.
    bool Initialize() override;
    // True with the value when the key is found. A negative value counts as
    // absent, so that a file cannot turn a count or a pause into an endless
    // one.
    bool GetConfigInt(const ZLQString& key, int* value) override;
    // A document already parsed stays in use.
    void SetConfigurationFileName(ZLQString fileName) override;
    // Frees the document; the reader is then uninitialised again.
    bool Release() override;

    xmlNodePtr GetDefaultConfigNode();

    ZLQIPMIXMLConfig(const ZLQIPMIXMLConfig&) = delete;
    ZLQIPMIXMLConfig& operator=(const ZLQIPMIXMLConfig&) = delete;

private:
    bool InitializeLocked();

    std::recursive_mutex mMutex;  // sessions of several threads share the reader
    ZLQString mFileName;
    bool mInitialized = false;
    xmlDocPtr mDocument = nullptr;
    xmlNodePtr mDefaultNode = nullptr;
};
