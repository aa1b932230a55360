// The one rule for a payload member's name: what the extraction makes of
// it, and what every read of a member by its name compares.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The components of a member name below the extraction target: "." and
// empty components dropped, ".." taking back the component before it.
// Nullopt when the name holds a NUL, begins with "/" or has a ".." that
// climbs above the target.
[[nodiscard]] std::optional<std::vector<std::string>> member_name_parts(const std::string &name);

// A member's name in its normal form: its components below the target
// joined by "/" ("./x", "x//y" and "x/./y" all name "x/y"; "./" names the
// target itself, ""). Nullopt for a name the extraction refuses (see
// member_name_parts).
[[nodiscard]] std::optional<std::string> normal_member_name(const std::string &name);

// Member-name rule: no NUL, no root, no ".." climbing above the top.
[[nodiscard]] bool is_safe_member_name(const std::string &name);
