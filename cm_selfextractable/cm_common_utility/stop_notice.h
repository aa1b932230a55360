// Tells a stop request (SIGTERM, SIGHUP) the moment it arrives, whatever
// the run is doing then: waiting for a child (the engine, an install
// command, a host tool), unpacking the payload, waiting at a question, or
// writing to a console that does not take its text. Without it the console
// would stay silent until the step under way ended, and an operator who
// hears nothing stops the run harder and cuts the step short.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "cm_selfextractable/cm_file_manager/file_manager.h"

// The line of stop_notice_line, on the console (a line of its own) and in
// the package, support and debug logs.
void tell_stop_notice(const std::string &line);

// While it lives, a thread of its own waits for a stop request (the
// termination handler's descriptor, stop_request_descriptor) and tells it
// once through tell. The run's account of a stop asks first whether one
// was told (told_now): a request that came and was not told yet is told
// then, so that the notice always stands before the account, and the
// account tells a stop exactly when the notice did, however close to the
// steps' end the request came. When it goes, the thread is joined and a
// request not told yet is told. The thread takes no signal: a stop request
// still interrupts the waits of the thread that runs the steps. Where no
// thread can be started (a process limit), the stop is told only when the
// run asks or the notice goes.
class StopNotice {
public:
    using Teller = void (*)(const std::string &line);
    explicit StopNotice(Teller tell = tell_stop_notice);
    ~StopNotice();
    StopNotice(const StopNotice &) = delete;
    StopNotice &operator=(const StopNotice &) = delete;

    // Tells a request that came and was not told yet; whether the notice
    // has told one.
    bool told_now();

private:
    void watch();

    Teller tell_;
    std::mutex lock_;
    bool told_ = false;
    UniqueFd quit_read_;
    UniqueFd quit_write_;
    std::thread watcher_;
};
