// The end-to-end harness's stand-in for the host tools a run may call
// (lsmod, modprobe, rmmod, shutdown, reboot, sudo, esxcli and any a test
// names): it records the call and runs nothing. pkgharness.py links every
// tool's name to a two-line script of the run that starts it as
//
//   host_tool_stub RECORD CONFIG PATH-CALLED [ARGUMENT...]
//
// RECORD: the run's call record; one JSON line a call is appended:
//   {"name": ..., "argv": [...], "via": PATH-CALLED, "uid": ..., "cwd": ...}
// CONFIG: the run's JSON settings: per tool name {"exit", "stdout", "stderr",
//   "delay", "hold", "kernel"}, and "modules" {"folder", "loadable"}, the
//   kernel's module list of the run, which lsmod, modprobe and rmmod answer
//   from unless a test set a fixed answer for them. "hold" names a file the
//   tool waits for (at most kHoldSeconds) before it answers; "kernel" has
//   lsmod, modprobe and rmmod act on the module list after that wait.
//
// The module list is a folder of the run:
//   loaded       one module name a line, oldest first
//   loaded.lock  taken while a tool changes the list
//   ipmi.inuse   the device shim holds a shared lock on it for every open
//                OpenIPMI device; a module the device uses cannot be removed
//                while someone holds it (as the kernel counts the users)
// "loadable" names the modules modprobe can load (null: every one).
//
// A compiled program rather than a script: a run calls these tools dozens
// of times, and an interpreter's start cost each call tens of milliseconds.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What a module needs loaded first (the kernel's module dependencies).
const std::map<std::string, std::vector<std::string>> kDepends = {
    {"ipmi_devintf", {"ipmi_msghandler"}},
    {"ipmi_si", {"ipmi_msghandler"}},
    {"ipmi_ssif", {"ipmi_msghandler"}},
};
// Modules an open OpenIPMI device keeps in use.
const std::vector<std::string> kDeviceUses = {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"};
const std::map<std::string, long> kSizes = {{"ipmi_msghandler", 77824}, {"ipmi_devintf", 20480}, {"ipmi_si", 69632}};
const long kOtherSize = 16384;
const char *const kRelease = "6.1.0-corvane-test";
// The longest a held tool waits for its file.
const int kHoldSeconds = 240;

// A descriptor closed when it goes.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A parsed JSON document freed when it goes.
struct Json {
    cJSON *root;
    explicit Json(cJSON *r) : root(r) {}
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    ~Json() { cJSON_Delete(root); }
};

void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a reader that went away takes nothing more
        done += static_cast<size_t>(n);
    }
}

bool contains(const std::vector<std::string> &list, const std::string &name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// ---- the call record ----

// The length of the UTF-8 sequence at s[i], or 0 where the bytes there are
// not one (overlong, a surrogate, above U+10FFFF, cut). cp gets its value.
size_t utf8_sequence(const std::string &s, size_t i, unsigned &cp)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned lead = byte(i);
    size_t length = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (length == 0 || i + length > s.size())
        return 0;
    cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

void append_u16(std::string &out, unsigned unit)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
}

// A JSON string of the bytes as Python's json.dumps writes the text it
// decodes them to: only ASCII written as it is, a byte that is not part of
// UTF-8 as the lone surrogate U+DC80..U+DCFF standing for it.
std::string json_string(const std::string &bytes)
{
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        unsigned cp = 0;
        size_t length = utf8_sequence(bytes, i, cp);
        if (length == 0) {
            append_u16(out, 0xDC00 + static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        i += length;
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
                append_u16(out, cp);
            } else if (cp >= 0x10000) {
                append_u16(out, 0xD800 + ((cp - 0x10000) >> 10));
                append_u16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out += static_cast<char>(cp);
            }
        }
    }
    return out + "\"";
}

std::string current_folder()
{
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            return "";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

void record_call(const std::string &record, const std::string &name, const std::vector<std::string> &args,
                 const std::string &via)
{
    std::string line = "{\"name\": " + json_string(name) + ", \"argv\": [";
    for (size_t i = 0; i < args.size(); ++i)
        line += (i ? ", " : "") + json_string(args[i]);
    line += "], \"via\": " + json_string(via) + ", \"uid\": " + std::to_string(getuid()) +
            ", \"cwd\": " + json_string(current_folder()) + "}\n";
    Fd fd(open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.fd >= 0)
        write_all(fd.fd, line); // one write: calls at once do not mix lines
}

// ---- the settings ----

cJSON *read_config(const std::string &path)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return nullptr;
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd.fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    return cJSON_Parse(text.c_str());
}

std::string text_of(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

void pause_for(double seconds)
{
    double whole;
    double part = std::modf(seconds, &whole);
    timespec wait{static_cast<time_t>(whole), static_cast<long>(part * 1e9)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// The waits a test set for the tool: its delay, then its held file.
void wait_as_told(const cJSON *behaviour)
{
    const cJSON *delay = cJSON_GetObjectItemCaseSensitive(behaviour, "delay");
    if (cJSON_IsNumber(delay) && delay->valuedouble > 0)
        pause_for(delay->valuedouble);
    const std::string hold = text_of(behaviour, "hold");
    for (int waits = 0; !hold.empty() && access(hold.c_str(), F_OK) != 0 && waits < kHoldSeconds * 50; ++waits)
        pause_for(0.02);
}

// A fixed answer a test set for the tool.
int answer(const cJSON *behaviour)
{
    write_all(STDOUT_FILENO, text_of(behaviour, "stdout"));
    write_all(STDERR_FILENO, text_of(behaviour, "stderr"));
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(behaviour, "exit");
    return cJSON_IsNumber(status) ? status->valueint : 0;
}

// ---- the kernel's module list ----

struct ModuleList {
    std::string folder;
    std::optional<std::vector<std::string>> loadable; // none: every module
    std::vector<std::string> loaded;

    std::string path(const char *name) const { return folder + "/" + name; }

    void read()
    {
        FILE *f = std::fopen(path("loaded").c_str(), "re");
        if (f == nullptr)
            return;
        char line[4096];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::string name(line);
            const char *blank = " \t\r\n\v\f";
            name.erase(name.find_last_not_of(blank) + 1);
            name.erase(0, name.find_first_not_of(blank));
            if (!name.empty())
                loaded.push_back(name);
        }
        std::fclose(f);
    }

    void write() const
    {
        std::string text;
        for (const auto &name : loaded)
            text += name + "\n";
        std::string next = path("loaded.new");
        {
            Fd fd(open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (fd.fd < 0)
                return;
            write_all(fd.fd, text);
        }
        chmod(next.c_str(), 0666);
        rename(next.c_str(), path("loaded").c_str());
    }

    std::vector<std::string> users(const std::string &name) const
    {
        std::vector<std::string> by;
        for (const auto &module : loaded) {
            auto depends = kDepends.find(module);
            if (depends != kDepends.end() && contains(depends->second, name))
                by.push_back(module);
        }
        return by;
    }

    // True while the device shim holds the OpenIPMI device open.
    bool device_open() const
    {
        Fd fd(open(path("ipmi.inuse").c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0)
            return false;
        return flock(fd.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
};

int lsmod(const ModuleList &modules)
{
    std::string out = "Module                  Size  Used by\n";
    for (auto it = modules.loaded.rbegin(); it != modules.loaded.rend(); ++it) {
        auto size = kSizes.find(*it);
        std::vector<std::string> by = modules.users(*it);
        std::string users;
        for (const auto &user : by)
            users += (users.empty() ? "" : ",") + user;
        char line[512];
        std::snprintf(line, sizeof line, "%-19s %8ld  %zu %s", it->c_str(),
                      size == kSizes.end() ? kOtherSize : size->second, by.size(), users.c_str());
        std::string text(line);
        text.erase(text.find_last_not_of(' ') + 1);
        out += text + "\n";
    }
    write_all(STDOUT_FILENO, out);
    return 0;
}

int modprobe(const std::string &name, ModuleList &modules)
{
    if (contains(modules.loaded, name))
        return 0;
    if (modules.loadable && !contains(*modules.loadable, name)) {
        write_all(STDERR_FILENO,
                  "modprobe: FATAL: Module " + name + " not found in directory /lib/modules/" + kRelease + "\n");
        return 1;
    }
    if (getuid() != 0) {
        write_all(STDERR_FILENO, "modprobe: ERROR: could not insert '" + name + "': Operation not permitted\n");
        return 1;
    }
    auto depends = kDepends.find(name);
    if (depends != kDepends.end())
        for (const auto &dependency : depends->second)
            if (!contains(modules.loaded, dependency))
                modules.loaded.push_back(dependency);
    modules.loaded.push_back(name);
    return 0;
}

int rmmod(const std::vector<std::string> &names, ModuleList &modules)
{
    int status = 0;
    for (const auto &name : names) {
        std::string refusal;
        std::vector<std::string> by = modules.users(name);
        if (!contains(modules.loaded, name)) {
            refusal = "Module " + name + " is not currently loaded";
        } else if (getuid() != 0) {
            refusal = "could not remove '" + name + "': Operation not permitted";
        } else if (!by.empty()) {
            refusal = "Module " + name + " is in use by:";
            for (const auto &user : by)
                refusal += " " + user;
        } else if (contains(kDeviceUses, name) && modules.device_open()) {
            refusal = "Module " + name + " is in use";
        } else {
            modules.loaded.erase(std::find(modules.loaded.begin(), modules.loaded.end(), name));
            continue;
        }
        write_all(STDERR_FILENO, "rmmod: ERROR: " + refusal + "\n");
        status = 1;
    }
    return status;
}

int module_tool(const std::string &tool, const std::vector<std::string> &args, const cJSON *settings)
{
    ModuleList modules;
    modules.folder = text_of(settings, "folder");
    const cJSON *loadable = cJSON_GetObjectItemCaseSensitive(settings, "loadable");
    if (cJSON_IsArray(loadable)) {
        modules.loadable.emplace();
        const cJSON *item;
        cJSON_ArrayForEach(item, loadable)
        {
            if (cJSON_IsString(item))
                modules.loadable->push_back(item->valuestring);
        }
    }
    std::vector<std::string> names;
    for (const auto &arg : args)
        if (arg.empty() || arg[0] != '-')
            names.push_back(arg);

    Fd lock(open(modules.path("loaded.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (lock.fd >= 0)
        while (flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    modules.read();
    if (tool == "lsmod")
        return lsmod(modules);
    if (names.empty()) {
        write_all(STDERR_FILENO, tool + ": ERROR: missing module name.\n");
        return 1;
    }
    std::vector<std::string> before = modules.loaded;
    // modprobe takes one module (further words are its parameters), rmmod
    // any number
    int status = tool == "modprobe" ? modprobe(names[0], modules) : rmmod(names, modules);
    if (modules.loaded != before)
        modules.write();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: host_tool_stub RECORD CONFIG PATH-CALLED [ARGUMENT...]\n");
        return 2;
    }
    const std::string record = argv[1], config_path = argv[2], via = argv[3];
    const std::vector<std::string> args(argv + 4, argv + argc);
    const std::string name = via.substr(via.rfind('/') + 1);

    record_call(record, name, args, via);
    Json config(read_config(config_path));
    const cJSON *behaviour = cJSON_GetObjectItemCaseSensitive(config.root, name.c_str());
    if (cJSON_IsNull(behaviour))
        behaviour = nullptr;
    const cJSON *modules = cJSON_GetObjectItemCaseSensitive(config.root, "modules");
    const bool module_tool_name = name == "lsmod" || name == "modprobe" || name == "rmmod";
    wait_as_told(behaviour);
    const bool kernel = behaviour == nullptr || cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(behaviour, "kernel"));
    if (kernel && module_tool_name && cJSON_IsObject(modules) && modules->child != nullptr)
        return module_tool(name, args, modules);
    return answer(behaviour);
}
