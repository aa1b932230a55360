/*
 * Checks how ZLQIPMIXMLConfig turns an XML file into integer settings. A test writes a file into a
 * scratch working folder, and Lookup reads one key through a new reader, giving no value when the
 * key is not found. The settings come from the first element named "Default" and its first child
 * named "Default", whatever the tags are called. Damaged, hostile or oversized files must behave
 * like a file without settings, and the last test follows one reader through parse, release and a
 * second parse.
 */
#include "testing/ipmisim/ipmi_test_support.h"
#include "testing/support/scratch_folder.h"
#include "zlq/ipmi/ipmi_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

ZLQString U(const char* text) { return ZLQString(text, ZLQString::ZLQ_ENCODING_UTF8); }

class ConfigFileTest : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // Write returns. A second call replaces the earlier content.
    void Write(const std::string& text, const char* name = "ZLQIPMIConfig.xml") {
        std::ofstream(name) << text;
    }
    // Looks a key up in a fresh reader of the file.
    std::optional<int> Lookup(const char* key) {
        ZLQIPMIXMLConfig config(U("ZLQIPMIConfig.xml"));
        // A start value that no test file holds: a reader that reported success without storing a
        // number would show up as -12345.
        int value = -12345;
        bool found = config.GetConfigInt(U(key), &value);
        config.Release();  // the reader leaves its document to the end of the process
        if (!found) return std::nullopt;
        return value;
    }
    // Declared first and so destroyed last, after everything that may use relative file names in
    // it.
    testsupport::WorkingFolder folder{"ipmi-config-"};
    std::string dir = folder.str();
    ipmisim::LogCapture log;
};

// Decoys surround the wanted values: 9 under another device, 1 under another config, 8 under a
// lower-case tag and 5 in a second "Default" config. A lookup that strays returns one of these, so
// the wrong number tells which rule broke.
const char* kWrapped = R"(<?xml version="1.0"?>
<ZLQRoot>
  <Device name="Other"><Config name="Default"><RetryCount>9</RetryCount></Config></Device>
  <Device name="Default">
    <Config name="Fast"><RetryCount>1</RetryCount></Config>
    <Config name="Default">
      <RetryCount>3</RetryCount>
      <RetryInterval>100</RetryInterval>
      <retrycount>8</retrycount>
      <PollingCount> 7 </PollingCount>
      <PollingInterval>x</PollingInterval>
    </Config>
    <Config name="Default"><RetryInterval>5</RetryInterval></Config>
  </Device>
</ZLQRoot>
)";

TEST_F(ConfigFileTest, KeysOfTheDefaultNode) {
    Write(kWrapped);
    EXPECT_EQ(Lookup("RetryCount"), 3);
    // The first matching config wins, so 100 and not the 5 of the later one.
    EXPECT_EQ(Lookup("RetryInterval"), 100);
    // Blanks around the number are skipped.
    EXPECT_EQ(Lookup("PollingCount"), 7);
    EXPECT_EQ(Lookup("PollingInterval"), 0);  // not a number: 0, found
    // Key names are case-sensitive: "retryCount" matches neither RetryCount nor retrycount in the
    // file.
    EXPECT_EQ(Lookup("retryCount"), std::nullopt);
    EXPECT_EQ(Lookup("Missing"), std::nullopt);
}

TEST_F(ConfigFileTest, OnlyExactDefaultNamesCount) {
    for (const char* name : {"default", "Default ", "DEFAULT"}) {
        Write(std::string("<R><D name=\"") + name + "\"><C name=\"Default\"><RetryCount>3</RetryCount></C></D></R>");
        EXPECT_EQ(Lookup("RetryCount"), std::nullopt) << name;
    }
    EXPECT_TRUE(log.Has("No default device configuration node found"));
    // The first matching element without a default child ends the search.
    Write("<R><D name=\"Default\"><C name=\"x\"/></D><D name=\"Default\"><C name=\"Default\"><RetryCount>3</RetryCount></C></D></R>");
    EXPECT_EQ(Lookup("RetryCount"), std::nullopt);
}

TEST_F(ConfigFileTest, NegativeValuesCountAsAbsent) {
    Write("<R><D name=\"Default\"><C name=\"Default\"><RetryCount>-1</RetryCount>"
          "<RetryInterval>-50</RetryInterval><PollingCount>99999999999</PollingCount></C></D></R>");
    EXPECT_EQ(Lookup("RetryCount"), std::nullopt);
    EXPECT_EQ(Lookup("RetryInterval"), std::nullopt);
    // Too large a number is held at the int maximum. Cutting 99999999999 to 32 bits would have
    // given 1215752191 instead.
    EXPECT_EQ(Lookup("PollingCount"), 2147483647);
}

TEST_F(ConfigFileTest, MissingCorruptAndHostileFiles) {
    // Nothing has been written yet, so this lookup meets a missing file.
    EXPECT_EQ(Lookup("RetryCount"), std::nullopt);
    EXPECT_TRUE(log.Has("ZLQIPMIXMLConfig::Initialize() - File Not Found"));
    EXPECT_TRUE(log.Has("IPMI configuration not initialized"));

    Write("<R><D name=\"Default\"><C name=\"Default\"><RetryCount>3</Retry");
    EXPECT_EQ(Lookup("RetryCount"), std::nullopt);
    EXPECT_TRUE(log.Has("Parse unsuccessful"));

    Write("");
    EXPECT_EQ(Lookup("RetryCount"), std::nullopt);

    // Entities are neither loaded nor expanded into values.
    Write(R"(<?xml version="1.0"?>
<!DOCTYPE R [
 <!ENTITY a "1234567890">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
 <!ENTITY ext SYSTEM "file:///etc/hostname">
]>
<R><D name="Default"><C name="Default"><RetryCount>&e;</RetryCount><RetryInterval>&ext;</RetryInterval></C></D></R>)");
    // Both "not found" and "found as 0" pass. Expanded, each level would be ten times the last: a
    // has 10 digits, b 100, c 1000, d 10000 and e 100000.
    EXPECT_EQ(Lookup("RetryCount").value_or(0), 0);
    EXPECT_EQ(Lookup("RetryInterval").value_or(0), 0);
}

// Hostile files read as files that do not parse: the file plays no part.
TEST_F(ConfigFileTest, HostileFilesDoNotParse) {
    // A valid body that goes into every case, so a failed lookup can only come from what surrounds
    // it.
    const std::string body = "<D name=\"Default\"><C name=\"Default\"><RetryCount>3</RetryCount></C></D>";
    std::string flood = "<R a0=\"0\"";
    // Together with a0 this makes 5000 attributes on one element.
    for (int i = 1; i < 5000; ++i) flood += " a" + std::to_string(i) + "=\"0\"";
    // The first two entities are declared but not used: the declaration alone is enough to refuse
    // the file.
    const std::string cases[] = {
        "<!DOCTYPE R [<!ENTITY a \"1\">]><R>" + body + "</R>",
        "<!DOCTYPE R [<!ENTITY % p \"1\">]><R>" + body + "</R>",
        "<R>&undeclared;" + body + "</R>",
        flood + ">" + body + "</R>",
    };
    Write("<R>" + body + "</R>");
    // The control: without the hostile part the same body yields 3.
    ASSERT_EQ(Lookup("RetryCount"), 3);
    for (const std::string& text : cases) {
        Write(text);
        EXPECT_EQ(Lookup("RetryCount"), std::nullopt) << text.substr(0, 60);
    }
    EXPECT_TRUE(log.Has("Parse unsuccessful"));

    // A file beyond any real configuration's size is not read at all.
    Write("<R>" + body + "</R>");
    // Truncating to a larger size extends the file with zero bytes to 67108864. The valid XML
    // stays at the front, so a reader that took just the start would still find 3.
    ASSERT_EQ(::truncate("ZLQIPMIConfig.xml", 64 * 1024 * 1024), 0);
    EXPECT_EQ(Lookup("RetryCount"), std::nullopt);
}

TEST_F(ConfigFileTest, ParsedOnceAndReleasable) {
    Write(kWrapped);
    ZLQIPMIXMLConfig config(U("ZLQIPMIConfig.xml"));
    ASSERT_TRUE(config.Initialize());
    Write("<R><D name=\"Default\"><C name=\"Default\"><RetryCount>4</RetryCount></C></D></R>");
    config.SetConfigurationFileName(U("elsewhere.xml"));
    int value = 0;
    EXPECT_TRUE(config.GetConfigInt(U("RetryCount"), &value));
    // The file on disk now says 4 and the name points elsewhere, but the parsed document still
    // answers.
    EXPECT_EQ(value, 3);
    // After Release the reader starts again from the (new) file name.
    EXPECT_TRUE(config.Release());
    // elsewhere.xml does not exist yet. This failure is not remembered: the same reader finds 6 as
    // soon as the file is there.
    EXPECT_FALSE(config.GetConfigInt(U("RetryCount"), &value));
    Write("<R><D name=\"Default\"><C name=\"Default\"><RetryCount>6</RetryCount></C></D></R>", "elsewhere.xml");
    EXPECT_TRUE(config.GetConfigInt(U("RetryCount"), &value));
    EXPECT_EQ(value, 6);
    config.Release();
}

}  // namespace
