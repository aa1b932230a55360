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
//   system cmd=TEXT
//       runs TEXT through std::system, as a device module runs a tool, and
//       records its raw wait status ("<module> system status=<n>")
//   waitfor path=P ms=N held=H
//       works until the file P exists (checked every 50 ms), at most N
//       milliseconds (default 60000), before the devices are changed; lets
//       a test end the work at an event of its own instead of after a
//       fixed time. The file H (when given) is made as the wait begins, so
//       that a test knows the module is at work.
//
// The inventory module takes "waitfor" too, before it lists its devices.
//
// Every call appends one line to "calls.log" in the working folder:
//   "<module> inv before=<n> after=<n>" or
//   "<module> update count=<n> keys=<k1>,<k2>,..."
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testmodule {

// One directive: its words, quotes dropped, stand one after the other in one
// text, and the word and its key=value pairs are places in that text. A
// directive reused for the next line keeps the text's storage, so reading a
// benchmark's scenario of ten thousand devices makes no text per value; a
// copy is whole on its own. Keys are few and looked up one by one; a key
// written twice keeps its last value.
class Directive {
public:
    std::string_view word() const { return at(m_word); }

    std::optional<std::string_view> find(std::string_view key) const
    {
        for (const Entry &entry : m_entries)
            if (at(entry.key) == key)
                return at(entry.value);
        return std::nullopt;
    }
    bool has(std::string_view key) const { return find(key).has_value(); }
    std::string get(std::string_view key, std::string_view def = "") const
    {
        return std::string(find(key).value_or(def));
    }
    int getInt(std::string_view key, int def = 0) const
    {
        const auto value = find(key);
        if (!value)
            return def;
        try {
            return std::stoi(std::string(*value), nullptr, 0);
        } catch (...) {
            return def;
        }
    }

    // Building a directive from a line: start(), then per word beginWord(),
    // its characters with append(), endWord().
    void start()
    {
        m_text.clear();
        m_entries.clear();
        m_word = {};
        m_words = 0;
    }
    void beginWord() { m_begin = static_cast<uint32_t>(m_text.size()); }
    void append(std::string_view chars) { m_text.append(chars); }
    void endWord()
    {
        const Place whole{m_begin, static_cast<uint32_t>(m_text.size()) - m_begin};
        if (m_words++ == 0) {
            m_word = whole;
            return;
        }
        const size_t eq = at(whole).find('=');
        Entry entry{whole, {whole.at + whole.size, 0}};
        if (eq != std::string_view::npos) {
            entry.key.size = static_cast<uint32_t>(eq);
            entry.value = {whole.at + entry.key.size + 1, whole.size - entry.key.size - 1};
        }
        for (Entry &known : m_entries)
            if (at(known.key) == at(entry.key)) {
                known.value = entry.value;
                return;
            }
        m_entries.push_back(entry);
    }
    size_t words() const { return m_words; }

private:
    struct Place {
        uint32_t at = 0;
        uint32_t size = 0;
    };
    struct Entry {
        Place key;
        Place value;
    };
    std::string_view at(Place place) const { return std::string_view(m_text).substr(place.at, place.size); }

    std::string m_text;
    std::vector<Entry> m_entries;
    Place m_word;
    uint32_t m_begin = 0;
    size_t m_words = 0;
};

// The whole text of a scenario file; empty when it cannot be read.
inline std::string readScenarioText(const std::string &path)
{
    std::string text;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return text;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        in.read(text.data(), size);
        text.resize(static_cast<size_t>(in.gcount()));
    }
    return text;
}

// Hands each directive to `use` as its line is read; the file is read at
// once. Words are separated by blanks, tabs and carriage returns outside
// double quotes; the quotes themselves are dropped ("key=\"two words\""
// gives the value "two words"). A line whose first word begins with '#' is
// a comment.
template <class Use>
void forEachDirective(const std::string &path, Use &&use)
{
    const std::string text = readScenarioText(path);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    Directive d;
    size_t next = 0;
    while (next < text.size()) {
        size_t end = text.find('\n', next);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + next, end - next);
        next = end + 1;
        d.start();
        bool inQuote = false, inWord = false;
        for (size_t i = 0; i < line.size();) {
            const char c = line[i];
            if (!inQuote && blank(c)) {
                if (inWord)
                    d.endWord();
                inWord = false;
                ++i;
                continue;
            }
            if (!inWord)
                d.beginWord();
            inWord = true;
            if (c == '"') {
                inQuote = !inQuote;
                ++i;
                continue;
            }
            size_t run = i + 1;
            while (run < line.size() && line[run] != '"' && (inQuote || !blank(line[run])))
                ++run;
            d.append(line.substr(i, run - i));
            i = run;
        }
        if (inWord)
            d.endWord();
        if (d.words() > 0 && !(d.word().size() > 0 && d.word()[0] == '#'))
            use(d);
    }
}

inline std::vector<Directive> readScenario(const std::string &path)
{
    std::vector<Directive> out;
    forEachDirective(path, [&](const Directive &d) { out.push_back(d); });
    return out;
}

inline void appendCall(const std::string &line)
{
    std::ofstream out("calls.log", std::ios::app);
    out << line << '\n';
}

// A "waitfor" directive: marks that the wait began (held=), then waits for
// its file (path=), at most its time (ms=, default 60000).
inline void waitFor(const Directive &d)
{
    if (d.has("held"))
        std::ofstream(d.get("held")).flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(d.getInt("ms", 60000));
    while (access(d.get("path").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace testmodule
