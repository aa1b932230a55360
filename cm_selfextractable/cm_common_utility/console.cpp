#include "cm_selfextractable/cm_common_utility/console.h"

#include "cm_selfextractable/cm_common_utility/text_utils.h"

#include <iostream>

void print_text(std::string_view text)
{
    std::cout << log_text(text) << std::flush;
}

void tell_reason(const std::string &line, LogTarget target)
{
    print_text(line + "\n");
    log_to(target, "{}", line);
}
