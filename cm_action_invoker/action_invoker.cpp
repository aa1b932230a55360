#include "cm_action_invoker/action_invoker.h"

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
    invoker.install_path_argument = text;
}
