#include "cm_selfextractable/view/action_progress.h"

#include <csignal>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <system_error>
#include <thread>

#include "cm_selfextractable/cm_logger/logger.h"

namespace {

std::atomic<bool> g_ctrl_c_absorbed{false};

// What the worker hands back to the calling thread.
struct ActionSlot {
    std::atomic<bool> finished{false};
    std::uint8_t result = 1;
};

std::uint8_t run_action(const std::function<std::uint8_t(const std::string &)> &action,
                        const std::string &action_name)
{
    try {
        return action(action_name);
    } catch (const std::exception &e) {
        log_debug("execute() - Action ended without a result: {}", e.what());
    } catch (...) {
        log_debug("execute() - Action ended without a result");
    }
    return 1;
}

} // namespace

std::string cli_action_name(const std::string &name)
{
    // The actions with a name of their own on the engine's command line, and
    // how the debug log calls them; any other is the execution.
    struct Action {
        std::string_view name;
        std::string_view logged;
    };
    static constexpr Action kActions[] = {
        {"Inventory", "inventory"},
        {"UnInstall", "uninstall"},
        {"PreInstall", "PreInstall"},
        {"PostInstall", "PostInstall"},
    };
    for (const Action &action : kActions)
        if (name == action.name) {
            log_debug("execute() - Context type is {} ", action.logged);
            return std::string(action.name);
        }
    log_debug("execute() - Context type is execution ");
    return "Execution";
}

void wait_for_ctrl_c()
{
    if (g_ctrl_c_absorbed.exchange(true))
        return;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    // Ctrl-\ (SIGQUIT) as Ctrl-C: neither ends the run nor reaches a step.
    for (const int sig : {SIGINT, SIGQUIT})
        if (sigaction(sig, &sa, nullptr) != 0)
            log_debug("wait_for_ctrl_c() - {} could not be taken over: {}", sigabbrev_np(sig), std::strerror(errno));
}

bool ctrl_c_absorbed()
{
    return g_ctrl_c_absorbed.load();
}

std::uint8_t execute(const std::string &name,
                     const std::function<std::uint8_t(const std::string &action_name)> &action,
                     std::ostream &out, std::chrono::milliseconds tick)
{
    log_debug("execute() - Begin ");
    wait_for_ctrl_c();
    const std::string action_name = cli_action_name(name);

    auto slot = std::make_shared<ActionSlot>();
    std::thread worker;
    try {
        worker = std::thread([slot, &action, action_name] {
            slot->result = run_action(action, action_name);
            slot->finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error &e) {
        // No worker thread: the action still runs, only without the dots.
        log_debug("execute() - No worker thread for the action ({}), running it directly", e.what());
        slot->result = run_action(action, action_name);
        slot->finished.store(true, std::memory_order_release);
    }

    // The test for the end comes before each dot; the dot shows when the
    // flush after its tick has passed.
    while (!slot->finished.load(std::memory_order_acquire)) {
        out << '.';
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + tick);
        out.flush();
    }
    if (worker.joinable())
        worker.join();
    log_debug("execute() - Action completed");
    out << ".\n" << std::flush;
    const std::uint8_t result = slot->result;
    log_debug("execute() - End ");
    return result;
}
