/*
 * Splits a member name at its slashes, keeping the components as a stack; the joined form and the
 * yes/no check both rest on that split, so they refuse the same names.
 */
#include "cm_selfextractable/cm_pkg_extractor/member_name.h"

#include <utility>

std::optional<std::vector<std::string>> member_name_parts(const std::string &name)
{
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    if (!name.empty() && name.front() == '/')
        return std::nullopt;
    std::vector<std::string> out;
    std::size_t pos = 0;
    // At pos == size the last part is empty and dropped, as for "a/" or ""; the next pos, size +
    // 1, ends the loop.
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            slash = name.size();
        std::string part = name.substr(pos, slash - pos);
        if (part == "..") {
            // "a/../b" gives just "b"; in "a/../../b" the second ".." finds nothing left to take
            // back.
            if (out.empty())
                return std::nullopt;
            out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        pos = slash + 1;
    }
    return out;
}

std::optional<std::string> normal_member_name(const std::string &name)
{
    std::optional<std::vector<std::string>> parts = member_name_parts(name);
    if (!parts)
        return std::nullopt;
    std::string normal;
    for (const std::string &part : *parts) {
        // Parts are never empty, so normal is empty only before the first one.
        if (!normal.empty())
            normal += '/';
        normal += part;
    }
    return normal;
}

bool is_safe_member_name(const std::string &name)
{
    return member_name_parts(name).has_value();
}
