/*
 * Turns JSON and header text into plain strings and gives the client replaceable time. A pause
 * enters through Sleeper(), whose keeper runs the installed sleeper and reports the time measured
 * with Now() to KRVOperationDeadline, so g_sleeper and g_clock both shape a pause. The setters put
 * the real object in place of null, so neither pointer is null.
 */
#include "RedfishLib/KRVRedfishHelpers.h"

#include "RedfishLib/KRVOperationDeadline.h"
#include "cm_CMBaseUtils/platform/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace API_KRV_REDFISH {

void dbgLog(const char *file, unsigned int line, const char *format, ...)
{
    // A longer message is cut at 4095 characters; the last byte stays for the terminating zero.
    char buffer[4096] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    CLogger::GetInstance()->log(file, line, std::string(buffer));
}

std::string stripJSONStringEndQuotes(const char *text)
{
    // The size test keeps a lone quote from counting as both ends.
    std::string s = text != nullptr ? text : "";
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

std::string extractJSONStrValue(cJSON *object, const char *name)
{
    cJSON *member = cJSON_GetObjectItem(object, name);
    if (member == nullptr)
        return {};
    // Printing lets numbers and objects come back as text too: 5 gives 5. JSON null counts as
    // missing, but the string "null" prints with its quotes and passes.
    std::string printed = KRVPrintJson(member);
    if (printed.empty() || printed == "null")
        return {};
    return stripJSONStringEndQuotes(printed.c_str());
}

std::string stripWhitespace(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ')
            out += c;
    return out;
}

std::string convertDecToHexa(const std::string &text)
{
    std::istringstream in(text);
    uint32_t value = 0;
    in >> value;
    // Text without a leading number, or one beyond 32 bits, becomes 0000; 300 becomes 012c.
    if (in.fail())
        value = 0;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04x", value);
    return buffer;
}

void parseHttpHeader(const std::string &block, std::map<std::string, std::string> *out)
{
    if (out == nullptr)
        return;
    std::map<std::string, std::string> collected;
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line)) {
        std::string::size_type colon = line.find(':');
        if (line.empty() || colon == std::string::npos)
            continue;
        // The first of repeated names wins. The split is at the first colon, so "Host: a:1" keeps
        // a:1 as its value.
        collected.emplace(stripWhitespace(line.substr(0, colon)), stripWhitespace(line.substr(colon + 1)));
    }
    *out = std::move(collected);
}

namespace {

class RealSleeper final : public ISleeper {
public:
    void SleepSeconds(unsigned int seconds) override
    {
        timespec left{static_cast<time_t>(seconds), 0};
        // nanosleep writes the unslept rest into left, so a signal does not shorten the pause.
        while (nanosleep(&left, &left) != 0) {
        }
    }
};

RealSleeper g_realSleeper;
ISleeper *g_sleeper = &g_realSleeper;

// Pauses with the installed sleeper and reports the pause to the deadline
// of the open operation.
class PauseKeeper final : public ISleeper {
public:
    void SleepSeconds(unsigned int seconds) override
    {
        auto start = Now();
        g_sleeper->SleepSeconds(seconds);
        KRVOperationDeadline::NotePause(Now() - start);
    }
};

class SteadyClock final : public IClock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

SteadyClock g_steadyClock;
IClock *g_clock = &g_steadyClock;

} // namespace

ISleeper &Sleeper()
{
    static PauseKeeper keeper;
    return keeper;
}

std::chrono::steady_clock::time_point Now()
{
    return g_clock->Now();
}

void SetClock(IClock *clock)
{
    g_clock = clock != nullptr ? clock : &g_steadyClock;
}

void SetSleeper(ISleeper *sleeper)
{
    g_sleeper = sleeper != nullptr ? sleeper : &g_realSleeper;
}

} // namespace API_KRV_REDFISH

KRVJson KRVParseJson(const std::string &text)
{
    return KRVJson(cJSON_Parse(text.c_str()));
}

std::string KRVPrintJson(const cJSON *json)
{
    if (json == nullptr)
        return {};
    // cJSON_Print allocates the text; it is copied before the buffer is freed.
    char *printed = cJSON_Print(json);
    if (printed == nullptr)
        return {};
    std::string out = printed;
    std::free(printed);
    return out;
}
