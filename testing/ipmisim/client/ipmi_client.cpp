// Small program for black-box tests of the IPMI library: initialises the
// library the way the product's callers do, sends the requests given on the
// command line and prints what came back.
//
//   ipmi_client [--retries=N] [--stops-recorded] <netfn>:<cmd>[:<data>...] ...
//                                                  (hex bytes)
//
// --retries=N sets the requests' RetryCount (default 5); --stops-recorded
// takes SIGTERM and SIGHUP with a handler that only records them and
// restarts no call, as the package program does, and blocks both once the
// library is released, so that the count it prints is every stop it took
// (one sent later stays pending).
// Output: "init <result>", then per request
// "request <n> result <r> cc <cc> length <len> data <hex...>"; exit status 0
// when Initialize and every request returned 0, 1 otherwise, 2 on bad usage.
#include "zlq/ipmi/zlq_ipmi.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ParseRequest(const char* text, _ZLQIPMICommandData& record) {
    std::vector<unsigned char> bytes;
    std::string s(text);
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(':', start);
        std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        char* rest = nullptr;
        unsigned long value = std::strtoul(part.c_str(), &rest, 16);
        if (part.empty() || part.size() > 2 || *rest != '\0' || value > 0xFF) return false;
        bytes.push_back(static_cast<unsigned char>(value));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (bytes.size() < 2 || bytes.size() > ZLQIPMI_MAX_REQUEST_LENGTH) return false;
    std::memset(&record, 0, sizeof record);
    record.RequestLength = static_cast<uint32_t>(bytes.size());
    record.ResponseLength = ZLQIPMI_MAX_RESPONSE_LENGTH;
    std::memcpy(record.Request, bytes.data(), bytes.size());
    return true;
}

volatile std::sig_atomic_t gStops = 0;
void RecordStop(int)
{
    gStops = gStops + 1;
}

}  // namespace

int main(int argc, char** argv) {
    _ZLQIPMIConfiguration config{60, 5, 5, 50, 0, 0};
    int first = 1;
    bool stopsRecorded = false;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strncmp(argv[first], "--retries=", 10) == 0) {
            config.RetryCount = static_cast<uint32_t>(std::strtoul(argv[first] + 10, nullptr, 10));
        } else if (std::strcmp(argv[first], "--stops-recorded") == 0) {
            struct sigaction action {};
            action.sa_handler = RecordStop;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            ::sigaction(SIGHUP, &action, nullptr);
            stopsRecorded = true;
        } else {
            break;
        }
    }
    std::vector<_ZLQIPMICommandData> records(static_cast<size_t>(argc > first ? argc - first : 0));
    for (int i = first; i < argc; ++i) {
        if (!ParseRequest(argv[i], records[static_cast<size_t>(i - first)])) {
            std::fprintf(stderr, "usage: %s [--retries=N] [--stops-recorded] <netfn>:<cmd>[:<data>...] ...\n", argv[0]);
            return 2;
        }
    }
    auto* ipmi = new ZLQIPMIInterfaceImpl();
    int init = ipmi->Initialize(&config);
    std::printf("init %d\n", init);
    int status = init == 0 ? 0 : 1;
    if (init == 0) {
        for (size_t i = 0; i < records.size(); ++i) {
            _ZLQIPMICommandData& r = records[i];
            int result = ipmi->IPMIRequest(&r);
            std::printf("request %zu result %d cc %02x length %u data", i + 1, result, r.Response[2],
                        r.ResponseLength);
            unsigned n = r.ResponseLength > 3 ? r.ResponseLength - 3 : 0;
            if (n > ZLQIPMI_MAX_RESPONSE_LENGTH - 3) n = ZLQIPMI_MAX_RESPONSE_LENGTH - 3;
            for (unsigned k = 0; k < n; ++k) std::printf(" %02x", r.Response[3 + k]);
            std::printf("\n");
            if (result != 0) status = 1;
        }
        ipmi->Release();
    }
    delete ipmi;
    if (stopsRecorded) {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGHUP);
        sigprocmask(SIG_BLOCK, &stops, nullptr);
    }
    if (gStops != 0)
        std::printf("stops %d\n", static_cast<int>(gStops));
    std::fflush(stdout);
    return status;
}
