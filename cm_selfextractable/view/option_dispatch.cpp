// Option dispatcher of the command-line front end. Until the one-shot
// options and the silent flow are built, every line that passed the
// command-line checks is answered as not yet available.
#include <iostream>

#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/view/framework_cli.h"

std::uint8_t handle_cmd_args(const CommandLineOptions &)
{
    log_debug("handle_cmd_args() - Begin");
    std::cout << "This function of the update package is not yet available.\n" << std::flush;
    log_debug("handle_cmd_args() - not yet available");
    log_debug("handle_cmd_args() - End");
    return CODE_FAILURE;
}
