#include "cm_selfextractable/view/framework_cli.h"

#include <unistd.h>

#include <iostream>

#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/package_manifest.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/model/version_texts.h"
#include "cm_selfextractable/view/interactive_flow.h"

namespace {

// The line that says why the command line is refused, or null for a line
// that may go on.
const char *refusal_text(const CommandLineOptions &options)
{
    if (options.invalid_option)
        return "Invalid option:";
    if (!valid_option_combination(options))
        return "Invalid option combination";
    return nullptr;
}

// Refuses an invalid line or a broken option combination in the logs (the
// console was told at the start of the run); 0 when the line may go on,
// else CODE_INVALID_COMMAND_LINE.
std::uint8_t refuse_invalid_command_line(const CommandLineOptions &options)
{
    const char *text = refusal_text(options);
    if (text == nullptr)
        return 0;
    if (options.silent) {
        log_to(LogTarget::All, "{}", text);
        log_to(LogTarget::All, "{}", LogLines{usage_text()});
    }
    log_debug("launch_start_screen_cli() - Invalid command line arguments supplied");
    return CODE_INVALID_COMMAND_LINE;
}

} // namespace

bool print_command_line_refusal(const CommandLineOptions &options)
{
    const char *text = refusal_text(options);
    if (text == nullptr)
        return false;
    // An invalid option has already printed its own line while parsing.
    if (!options.invalid_option)
        std::cout << text << "\n";
    print_usage();
    return true;
}

std::uint8_t launch_start_screen_cli(const CommandLineOptions &options)
{
    log_debug("launch_start_screen_cli() - Begin");
    PackageContext context = parse_package_xml();
    log_support(true, "{}", framework_version_text());
    std::uint8_t result = refuse_invalid_command_line(options);
    if (result == 0) {
        result = handle_cmd_args(options);
        if (result != VALD_CMD_OPTION) {
            log_debug("launch_start_screen_cli() - handle_cmd_args return code: {}", result);
        } else {
            log_debug("launch_start_screen_cli() - VALD_CMD_OPTION returned from handle_cmd_args");
            result = run_interactive_update(options, context, std::cin, STDIN_FILENO);
        }
    }
    log_debug("launch_start_screen_cli() - End");
    return result;
}
