// Scenario files that drive the test plug-in modules.
//
// A scenario is a text file in the working folder, one directive per line.
// Blank lines and lines starting with '#' are ignored. A directive is a word
// followed by key=value pairs; a value may be written in double quotes to
// hold blanks ("key=\"two words\""). Unknown keys are ignored.
//
// Inventory module (reads its own scenario, e.g. "tinv.scn"):
//   device type=pci|nonpci|none pci=DEV:SUBDEV:VEN:SUBVEN component=ID
//          status=N version=V display=TEXT name=TEXT enum=E msg=N err=TEXT
//          apps=N
//       appends one heap record; "pci" is given as hexadecimal numbers and
//       stored through the numeric setPCIInfo; "apps" adds N application
//       entries owned by the record.
//   fill-extras   puts data into the two extra vectors of the entry
//   throw         throws std::runtime_error out of the entry
//
// Update module (e.g. "tupd.scn"):
//   result match=KEY update=N status=N reboot=0|1 msg=N err=TEXT version=V
//       applies to every record whose key equals KEY: the componentID when
//       the record has one, otherwise "dev:subdev:ven:subven" as the record
//       holds them; KEY "*" matches every record. The first matching line
//       wins; records without a match are left unchanged.
//   throw         throws std::runtime_error out of the entry
//   sleep ms=N    works N milliseconds before the devices are changed
//   waitfor path=P ms=N
//       works until the file P exists (checked every 50 ms), at most N
//       milliseconds (default 60000), before the devices are changed; lets
//       a test end the work at an event of its own instead of after a
//       fixed time
//
// Every call appends one line to "calls.log" in the working folder:
//   "<module> inv before=<n> after=<n>" or
//   "<module> update count=<n> keys=<k1>,<k2>,..."
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testmodule {

// A directive's few keys are kept in the order written and looked up one
// by one: cheaper than a tree for a handful, which counts when a benchmark's
// scenario lists ten thousand devices. A key written twice keeps its last value.
struct Directive {
    std::string word;
    std::vector<std::pair<std::string, std::string>> values;

    const std::string *find(std::string_view key) const
    {
        for (const auto &entry : values)
            if (entry.first == key)
                return &entry.second;
        return nullptr;
    }
    void set(std::string_view key, std::string_view value)
    {
        for (auto &entry : values)
            if (entry.first == key) {
                entry.second = value;
                return;
            }
        values.emplace_back(key, value);
    }
    bool has(std::string_view key) const { return find(key) != nullptr; }
    std::string get(std::string_view key, const std::string &def = "") const
    {
        const std::string *value = find(key);
        return value ? *value : def;
    }
    int getInt(std::string_view key, int def = 0) const
    {
        const std::string *value = find(key);
        if (value == nullptr)
            return def;
        try {
            return std::stoi(*value, nullptr, 0);
        } catch (...) {
            return def;
        }
    }
};

inline std::vector<std::string> splitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string cur;
    bool inQuote = false, have = false;
    for (char c : line) {
        if (c == '"') {
            inQuote = !inQuote;
            have = true;
        } else if (!inQuote && (c == ' ' || c == '\t' || c == '\r')) {
            if (have)
                words.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have)
        words.push_back(cur);
    return words;
}

// Hands each directive to `use` as its line is read, so that a scenario of
// many devices is never held whole (the benchmarks' inventories of 10,000
// devices would otherwise pay for the module's own bookkeeping).
template <class Use>
void forEachDirective(const std::string &path, Use &&use)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto words = splitWords(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        Directive d;
        d.word = words[0];
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string_view word = words[i];
            auto eq = word.find('=');
            if (eq == std::string_view::npos)
                d.set(word, "");
            else
                d.set(word.substr(0, eq), word.substr(eq + 1));
        }
        use(d);
    }
}

inline std::vector<Directive> readScenario(const std::string &path)
{
    std::vector<Directive> out;
    forEachDirective(path, [&](Directive &d) { out.push_back(std::move(d)); });
    return out;
}

inline void appendCall(const std::string &line)
{
    std::ofstream out("calls.log", std::ios::app);
    out << line << '\n';
}

} // namespace testmodule
