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
//   system cmd=TEXT label=L out=P
//       runs TEXT through std::system, as a device module runs a tool, and
//       records its raw wait status ("<module> system label=<L>
//       status=<n>", without the label where none is given) in the file P
//       (default calls.log)
//   waitfor path=P ms=N held=H
//       works until the file P exists (checked every 50 ms), at most N
//       milliseconds (default 60000), before the devices are changed; lets
//       a test end the work at an event of its own instead of after a
//       fixed time. The file H (when given) is made as the wait begins, so
//       that a test knows the module is at work.
//   wait kind=sleep|usleep|nanosleep|select|poll|epoll|recv seconds=N held=H
//        out=P
//       one call of that kind that sleeps N seconds (recv: a read of a
//       socket with a receive time-out of N seconds, no data coming), as a
//       module waits for a device; appends how long it lasted and what it
//       returned ("<module> wait kind=<k> ms=<n> result=<r> errno=<e>") to
//       the file P (default calls.log). The file H (when given) is made as
//       the wait begins.
//   start kind=system|popen|posix_spawn|posix_spawnp|posix_spawn-2.2.5|
//              pidfd_spawn|fork-exec|vfork-exec|execvp|execlp|execle|fexecve|
//              execveat|fork
//         out=P label=L
//       starts a child in that way, which appends its blocked, ignored and
//       caught signal masks ("<label> SigBlk=<hex> SigIgn=<hex> SigCgt=<hex>",
//       the label defaulting to the kind) to the file P; the child started
//       by exec is a shell, "fork" writes them itself (a helper forked
//       without exec). Waits for the child. posix_spawn-2.2.5 is the
//       version of posix_spawn before glibc 2.15 on a script without "#!".
//       pidfd_spawn and execveat are
//       looked up where the module runs; a C library without them gives
//       "<label> unavailable".
//   disposition sig=TERM|HUP|PIPE|INT|QUIT call=signal|sigaction|sigset|
//               bsd_signal|sysv_signal|sigignore set=ignore|default|handler|
//               restore|read out=P
//       sets the signal's disposition with that call (restore: what the
//       last set of that signal gave back; read: sets nothing, reads it with
//       sigaction) and appends "disposition sig=<sig> set=<set>
//       was=default|ignore|handler" to P (what the call gave back).
//   cancel-system out=P
//       a thread runs system() on a shell that waits; it is cancelled once
//       the shell runs, and joined. Appends "cancel-system before=<masks>
//       after=<masks> shell=gone|left" to P: the process's ignored and
//       caught masks of SIGINT and SIGQUIT before and after, and whether
//       the shell was reaped (a shell left is killed then).
//   query cmd=TEXT
//       reads TEXT's output through popen and closes the stream with
//       fclose, its result unchecked, as a module reads a query tool's
//       answer
//   tool via=system|popen|fclose cmd=TEXT out=P
//       runs TEXT as the device's tool: through std::system, or popen
//       (its output read) closed with pclose, or closed with fclose (the
//       C library's fclose of a popen stream gives the shell's status);
//       appends "<module> tool via=<v> status=<n> children=<c>" to the file
//       P (default calls.log): the raw status, and how many children the
//       engine's process has then (ended ones not yet reaped included). A
//       status other than 0 fails every device (update=1 status=1), as a
//       module checks its tool's status.
//
// The inventory module takes "waitfor" too, before it lists its devices.
//
// Every call appends one line to "calls.log" in the working folder:
//   "<module> inv before=<n> after=<n>" or
//   "<module> update count=<n> keys=<k1>,<k2>,..."
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Exported by every glibc, no longer declared by its headers.
extern "C" __sighandler_t bsd_signal(int, __sighandler_t) noexcept;
// posix_spawn as a program linked before glibc 2.15 is bound to it.
extern "C" int tm_posix_spawn_before_2_15(pid_t *, const char *, const posix_spawn_file_actions_t *,
                                          const posix_spawnattr_t *, char *const[], char *const[]);
__asm__(".symver tm_posix_spawn_before_2_15, posix_spawn@GLIBC_2.2.5");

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

// A "wait" directive (see above).
inline void waitAs(const Directive &d, const std::string &module)
{
    if (d.has("held"))
        std::ofstream(d.get("held")).flush();
    const std::string kind = d.get("kind");
    const int seconds = d.getInt("seconds", 1);
    const auto start = std::chrono::steady_clock::now();
    long result = -2;
    errno = 0;
    if (kind == "sleep") {
        result = static_cast<long>(::sleep(static_cast<unsigned>(seconds)));
    } else if (kind == "usleep") {
        result = ::usleep(static_cast<useconds_t>(seconds) * 1000000U);
    } else if (kind == "nanosleep") {
        const timespec length{seconds, 0};
        result = ::nanosleep(&length, nullptr);
    } else if (kind == "select") {
        timeval length{seconds, 0};
        result = ::select(0, nullptr, nullptr, nullptr, &length);
    } else if (kind == "poll") {
        result = ::poll(nullptr, 0, seconds * 1000);
    } else if (kind == "epoll") {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        result = ::epoll_wait(epoll, &event, 1, seconds * 1000);
        const int error = errno;
        ::close(epoll);
        errno = error;
    } else if (kind == "recv") {
        int pair[2] = {-1, -1};
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        const timeval length{seconds, 0};
        ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &length, sizeof length);
        char byte = 0;
        result = static_cast<long>(::recv(pair[0], &byte, 1, 0));
        const int error = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        errno = error;
    }
    const int error = errno;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(d.get("out", "calls.log"), std::ios::app)
        << module << " wait kind=" << kind << " ms=" << ms << " result=" << result << " errno=" << error << '\n';
}

// The value of one line of /proc/self/status ("SigIgn:"), as a number.
inline unsigned long long statusMask(const char *name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return std::stoull(line.substr(std::strlen(name)), nullptr, 16);
    return 0;
}

using SpawnCall = int (*)(int *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                          char *const[], char *const[]);
using ExecAtCall = int (*)(int, const char *, char *const[], char *const[], int);

// A "start" directive (see above).
inline void startAs(const Directive &d)
{
    const std::string kind = d.get("kind");
    const std::string out = d.get("out");
    const std::string label = d.get("label", kind);
    // the shell's own masks, with its builtins only
    const std::string script = "while read -r l; do set -- $l; case $1 in SigBlk:) b=$2;; SigIgn:) i=$2;; "
                               "SigCgt:) c=$2;; esac; done < /proc/$$/status; echo " +
                               label + " SigBlk=$b SigIgn=$i SigCgt=$c >> '" + out + "'";
    char shell[] = "/bin/sh";
    char shellName[] = "sh";
    char option[] = "-c";
    std::string text = script;
    char *argv[] = {shell, option, text.data(), nullptr};
    char *nameArgv[] = {shellName, option, text.data(), nullptr};
    const auto unavailable = [&] { std::ofstream(out, std::ios::app) << label << " unavailable\n"; };
    // a child that starts the shell with an exec call, and is waited for
    const auto forkThen = [](auto &&exec) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            exec();
            ::_exit(127);
        }
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    };
    if (kind == "system") {
        const int status = std::system(script.c_str());
        static_cast<void>(status);
    } else if (kind == "popen") {
        if (FILE *stream = ::popen(script.c_str(), "r"))
            ::pclose(stream);
    } else if (kind == "posix_spawn" || kind == "posix_spawnp") {
        pid_t pid = 0;
        const int error = kind == "posix_spawn" ? ::posix_spawn(&pid, shell, nullptr, nullptr, argv, environ)
                                                : ::posix_spawnp(&pid, shellName, nullptr, nullptr, nameArgv, environ);
        if (error == 0)
            ::waitpid(pid, nullptr, 0);
    } else if (kind == "posix_spawn-2.2.5") {
        // a script without "#!" beside the file P, which exec refuses
        // (ENOEXEC) and the version before glibc 2.15 runs through /bin/sh
        const std::string path = out + ".script";
        std::ofstream(path) << script << '\n';
        ::chmod(path.c_str(), 0755);
        char *scriptArgv[] = {const_cast<char *>(path.c_str()), nullptr};
        pid_t pid = 0;
        if (tm_posix_spawn_before_2_15(&pid, path.c_str(), nullptr, nullptr, scriptArgv, environ) == 0)
            ::waitpid(pid, nullptr, 0);
        std::remove(path.c_str());
    } else if (kind == "pidfd_spawn") {
        // as a module built against a C library that has it calls it
        const auto spawn = reinterpret_cast<SpawnCall>(::dlsym(RTLD_DEFAULT, "pidfd_spawn"));
        int pidfd = -1;
        const int error = spawn == nullptr ? ENOSYS : spawn(&pidfd, shell, nullptr, nullptr, argv, environ);
        if (error == ENOSYS)
            return unavailable();
        if (error == 0) {
            siginfo_t info{};
            ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(pidfd), &info, WEXITED);
            ::close(pidfd);
        }
    } else if (kind == "fork-exec" || kind == "vfork-exec") {
        const pid_t pid = kind == "fork-exec" ? ::fork() : ::vfork();
        if (pid == 0) {
            ::execv(shell, argv);
            ::_exit(127);
        }
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    } else if (kind == "execvp") {
        forkThen([&] { ::execvp(shellName, nameArgv); });
    } else if (kind == "execlp") {
        forkThen([&] { ::execlp(shellName, shellName, option, text.data(), static_cast<char *>(nullptr)); });
    } else if (kind == "execle") {
        forkThen([&] { ::execle(shell, shellName, option, text.data(), static_cast<char *>(nullptr), environ); });
    } else if (kind == "fexecve") {
        forkThen([&] {
            const int fd = ::open(shell, O_RDONLY | O_CLOEXEC);
            ::fexecve(fd, argv, environ);
        });
    } else if (kind == "execveat") {
        const auto exec = reinterpret_cast<ExecAtCall>(::dlsym(RTLD_DEFAULT, "execveat"));
        if (exec == nullptr)
            return unavailable();
        forkThen([&] {
            const int dir = ::open("/bin", O_PATH | O_DIRECTORY | O_CLOEXEC);
            exec(dir, "sh", argv, environ, 0);
        });
    } else if (kind == "fork") {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // a child of a process that may run other threads: no heap,
            // plain system calls
            char status[4096];
            const int in = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
            const ssize_t size = in < 0 ? -1 : ::read(in, status, sizeof status - 1);
            status[size > 0 ? size : 0] = '\0';
            char line[160];
            std::size_t used = std::min(label.size(), sizeof line - 1);
            std::memcpy(line, label.data(), used);
            const auto add = [&](const char *text, std::size_t size) {
                size = std::min(size, sizeof line - 1 - used);
                std::memcpy(line + used, text, size);
                used += size;
            };
            for (const char *name : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
                const char *at = std::strstr(status, name);
                const char *value = at == nullptr ? "" : at + std::strlen(name);
                while (*value == ' ' || *value == '\t')
                    ++value;
                add(" ", 1);
                add(name, std::strlen(name) - 1);
                add("=", 1);
                add(value, std::strcspn(value, "\n"));
            }
            add("\n", 1);
            line[used] = '\0';
            const int to = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            (void)!::write(to, line, std::strlen(line));
            ::_exit(0);
        }
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
}

inline void noteSignal(int) {}

inline int signalNamed(const std::string &name)
{
    static const std::map<std::string, int> names{
        {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"PIPE", SIGPIPE}, {"INT", SIGINT}, {"QUIT", SIGQUIT}};
    const auto found = names.find(name);
    return found == names.end() ? 0 : found->second;
}

inline const char *kindOf(sighandler_t handler)
{
    if (handler == SIG_DFL)
        return "default";
    return handler == SIG_IGN ? "ignore" : "handler";
}

// A "disposition" directive (see above).
inline void dispositionAs(const Directive &d)
{
    static std::map<int, sighandler_t> lastGiven;
    const int sig = signalNamed(d.get("sig"));
    const std::string call = d.get("call", "signal");
    const std::string set = d.get("set");
    sighandler_t wanted = SIG_DFL;
    if (set == "ignore")
        wanted = SIG_IGN;
    else if (set == "handler")
        wanted = noteSignal;
    else if (set == "restore")
        wanted = lastGiven[sig];
    sighandler_t was = SIG_ERR;
    if (set == "read" || call == "sigaction") {
        struct sigaction action {};
        action.sa_handler = wanted;
        sigemptyset(&action.sa_mask);
        struct sigaction old {};
        if (::sigaction(sig, set == "read" ? nullptr : &action, &old) == 0)
            was = old.sa_handler;
    } else if (call == "signal") {
        was = ::signal(sig, wanted);
    } else if (call == "sigset") {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        was = ::sigset(sig, wanted);
    } else if (call == "bsd_signal") {
        was = ::bsd_signal(sig, wanted);
    } else if (call == "sysv_signal") {
        was = ::sysv_signal(sig, wanted);
    } else if (call == "sigignore") {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        was = ::sigignore(sig) == 0 ? old.sa_handler : SIG_ERR;
#pragma GCC diagnostic pop
    }
    if (set != "read" && set != "restore")
        lastGiven[sig] = was;
    std::ofstream(d.get("out", "calls.log"), std::ios::app)
        << "disposition sig=" << d.get("sig") << " set=" << set << " was=" << (was == SIG_ERR ? "error" : kindOf(was))
        << '\n';
}

// The ignored and caught bits of SIGINT and SIGQUIT of this process.
inline std::string interruptMasks()
{
    const unsigned long long bits = (1ULL << (SIGINT - 1)) | (1ULL << (SIGQUIT - 1));
    char text[64];
    std::snprintf(text, sizeof text, "ign=%llx,cgt=%llx", statusMask("SigIgn:") & bits, statusMask("SigCgt:") & bits);
    return text;
}

// A "cancel-system" directive (see above).
inline void cancelSystemAs(const Directive &d)
{
    const std::string before = interruptMasks();
    char folder[] = "/tmp/cancel-system-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return;
    const std::string pidFile = std::string(folder) + "/pid";
    static std::string command;
    command = "echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile + " && sleep 60";
    pthread_t thread{};
    ::pthread_create(
        &thread, nullptr,
        [](void *) -> void * {
            const int status = std::system(command.c_str());
            static_cast<void>(status);
            return nullptr;
        },
        nullptr);
    pid_t shell = 0;
    for (int i = 0; i < 2000 && shell == 0; ++i) {
        std::ifstream in(pidFile);
        if (!(in >> shell))
            shell = 0;
        if (shell == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::pthread_cancel(thread);
    ::pthread_join(thread, nullptr);
    // a shell that was reaped is gone; one left running or a zombie is not
    bool gone = shell > 0 && ::kill(shell, 0) != 0;
    if (!gone && shell > 0) {
        ::kill(shell, SIGKILL);
        ::waitpid(shell, nullptr, 0);
    }
    std::remove(pidFile.c_str());
    ::rmdir(folder);
    std::ofstream(d.get("out", "calls.log"), std::ios::app)
        << "cancel-system before=" << before << " after=" << interruptMasks() << " shell=" << (gone ? "gone" : "left")
        << '\n';
}

// How many children this process has, ended ones not yet reaped included.
inline int childCount()
{
    int count = 0;
    DIR *tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (const dirent *task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        std::string pid;
        while (children >> pid)
            ++count;
    }
    ::closedir(tasks);
    return count;
}

// Closes a stream of popen with fclose, as makers' modules do (the C
// library's fclose of such a stream is its pclose); through a pointer, so
// that the compiler, which pairs popen with pclose, lets it be.
inline int fcloseStream(FILE *stream)
{
    static int (*const volatile close)(FILE *) = std::fclose;
    return close(stream);
}

// A "query" directive (see above).
inline void readQuery(const Directive &d)
{
    if (FILE *stream = ::popen(d.get("cmd").c_str(), "r")) {
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
        }
        fcloseStream(stream);
    }
}

// A "tool" directive (see above): the tool's raw status, -1 when it could
// not be started.
inline int runTool(const Directive &d, const std::string &module)
{
    const std::string via = d.get("via");
    const std::string command = d.get("cmd");
    int status = -1;
    if (via == "system") {
        status = std::system(command.c_str());
    } else if (FILE *stream = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
        }
        status = via == "fclose" ? fcloseStream(stream) : ::pclose(stream);
    }
    std::ofstream(d.get("out", "calls.log"), std::ios::app)
        << module << " tool via=" << via << " status=" << status << " children=" << childCount() << '\n';
    return status;
}

} // namespace testmodule
