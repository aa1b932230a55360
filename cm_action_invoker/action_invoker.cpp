/*
 * Fills the invocation context's language, passthrough texts and install-path text, and settles
 * which time limit an action runs under.
 */
#include "cm_action_invoker/action_invoker.h"

#include "cm_selfextractable/cm_logger/logger.h"

ActionInvoker new_action_invoker(const std::string &language)
{
    ActionInvoker invoker;
    invoker.language = language;
    return invoker;
}

void set_passthrough(ActionInvoker &invoker, const std::string &text, bool for_inventory)
{
    (for_inventory ? invoker.inventory : invoker.execution).passthrough = text;
}

void set_install_path_argument(ActionInvoker &invoker, const std::string &text)
{
    // Only the raw text changes here; install_path_words keeps whatever it held.
    invoker.install_path_argument = text;
}

std::uint64_t action_time_limit(std::uint64_t configured, const ActionRequest &request, const char *kind)
{
    // The flag decides, not the value, so an unset timeout returns early and logs nothing.
    if (!request.cli_timeout_set)
        return configured;
    // The command line can only lengthen the limit: with 600 configured, 900 gives 900, while 300
    // or 600 gives 600.
    if (request.cli_timeout > configured) {
        log_debug("Cli configured {0} timeout is greater than Zelp {0} timeout, thus override with cli {0} timeout {1}",
                  kind, request.cli_timeout);
        return request.cli_timeout;
    }
    log_debug("Cli configured {0} timeout is less than Zelp {0} timeout, thus ignore cli {0} timeout and consider "
              "Zelp {0} timeout {1}",
              kind, configured);
    return configured;
}
