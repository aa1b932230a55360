// The package program's entry to the activation rules: after an update, do
// the rules of package.xml ask for a BMC reset, a container power cycle or a
// reboot, and with which message. The functions work on "package.xml" and
// "validation.xml" in the current working directory and write their debug
// output to "activationre.log" there (when no other part of the program
// opened the shared debug log first).
//
// They keep C linkage (unmangled names); the namespace only lets the package
// program's own wrapper of the same name sit beside them.
#pragma once

// Result bits of get_activation_rule_details.
inline constexpr int ACTIVATION_RULE_BMC_RESET = 1;
inline constexpr int ACTIVATION_RULE_CONTAINER_POWER_CYCLE = 2;
inline constexpr int ACTIVATION_RULE_REBOOT = 4;

namespace activation_rules {
extern "C" {

// The bits of the deciding rule's action; 0 when the package has no rules,
// when no rule applies and on every failure. A deciding rule with a message
// replaces the held message with it (followed by two line feeds).
int get_activation_rule_details(void);
// The held message, owned by the library, or null.
const char *get_activation_rule_message(void);
// Releases the held message; nothing when none is held.
void free_activation_rule_message(void);

}  // extern "C"
}  // namespace activation_rules
