// Debug lines of the IPMI library. Every line goes to the ZLQ logger (which
// writes only while the library logs are open) and to an optional observer
// that tests install to read the lines without going through files.
#pragma once

#include <functional>
#include <string>

namespace zlqipmi {

inline constexpr int kLogError = 2;
inline constexpr int kLogInfo = 4;

void LogLine(int level, const char* function, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Receives (level, function, formatted text) for every line. Pass an empty
// function to remove it.
using LogObserver = std::function<void(int, const std::string&, const std::string&)>;
void SetLogObserver(LogObserver observer);

}  // namespace zlqipmi

#define ZLQIPMI_LOG(level, ...) ::zlqipmi::LogLine(level, __func__, __FILE__, __LINE__, __VA_ARGS__)
#define ZLQIPMI_INFO(...) ZLQIPMI_LOG(::zlqipmi::kLogInfo, __VA_ARGS__)
#define ZLQIPMI_ERROR(...) ZLQIPMI_LOG(::zlqipmi::kLogError, __VA_ARGS__)
