/*
 * Formats printf-style messages and passes each to an optional observer, then to ZLQLogger. The
 * observer sits behind a mutex, so it can be replaced while other threads log.
 */
#include "zlq/ipmi/ipmi_log.h"

#include "zlq/zlq_logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace zlqipmi {
namespace {

std::mutex gObserverMutex;
LogObserver gObserver;

std::string Format(const char* format, va_list args) {
    // The first vsnprintf uses up its list, so it gets a copy and args stays usable for the second
    // pass when the text needs 512 bytes or more.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

void SetLogObserver(LogObserver observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    gObserver = std::move(observer);
}

void LogLine(int level, const char* function, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        // The call runs under the mutex, which is not recursive: an observer must not call LogLine
        // or SetLogObserver itself.
        if (gObserver) gObserver(level, function, text);
    }
    // The logger adds a newline unless the format ends with one; keep that
    // rule for the original format.
    size_t length = std::strlen(format);
    bool newline = length > 0 && format[length - 1] == '\n';
    // The text gives up its final newline here because the outer format below supplies it again;
    // otherwise the line would end with two.
    if (newline && !text.empty() && text.back() == '\n') text.pop_back();
    ZLQLogger::Log(ZLQString(function, ZLQString::ZLQ_ENCODING_UTF8),
                   ZLQString(file, ZLQString::ZLQ_ENCODING_UTF8), line, level, newline ? "%s\n" : "%s",
                   text.c_str());
}

}  // namespace zlqipmi
