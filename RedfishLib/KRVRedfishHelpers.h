// Small helpers of the Redfish client: its debug log line, JSON member
// texts, quote and blank stripping, decimal to hexadecimal, the HTTP header
// block reader, an owner for parsed JSON documents, the sleeper through
// which every pause of the client goes and the client's clock.
#pragma once

#include <cjson/cJSON.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace API_KRV_REDFISH {

void dbgLog(const char *file, unsigned int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
std::string extractJSONStrValue(cJSON *object, const char *name);
std::string stripJSONStringEndQuotes(const char *text);
std::string stripWhitespace(const std::string &text);
std::string convertDecToHexa(const std::string &text);
void parseHttpHeader(const std::string &block, std::map<std::string, std::string> *out);

// Pauses of the client, in whole seconds.
class ISleeper {
public:
    virtual ~ISleeper() = default;
    virtual void SleepSeconds(unsigned int seconds) = 0;
};
// The sleeper every pause goes through: it pauses with the installed one
// and tells the open operation's deadline how long the pause took.
ISleeper &Sleeper();
// Installs a sleeper for the whole process; null restores the real one.
void SetSleeper(ISleeper *sleeper);

// The client's clock: a steady clock.
class IClock {
public:
    virtual ~IClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
};
std::chrono::steady_clock::time_point Now();
// Installs a clock for the whole process; null restores the real one.
void SetClock(IClock *clock);

} // namespace API_KRV_REDFISH

#define KRV_LOG(...) API_KRV_REDFISH::dbgLog(__FILE__, __LINE__, __VA_ARGS__)

// Owner of a parsed cJSON document.
struct KRVJsonDeleter {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using KRVJson = std::unique_ptr<cJSON, KRVJsonDeleter>;

// Parses a text as JSON; null when it does not parse.
KRVJson KRVParseJson(const std::string &text);
// The formatted print of a JSON value ("" for null).
std::string KRVPrintJson(const cJSON *json);
