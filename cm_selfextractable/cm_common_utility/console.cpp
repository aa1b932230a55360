#include "cm_selfextractable/cm_common_utility/console.h"

#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace {

std::mutex g_console_lock;
// Whether the last byte written to standard output left a line open.
bool g_line_open = false;

void write_standard_output(std::string_view bytes, bool apart)
{
    const std::lock_guard<std::mutex> hold(g_console_lock);
    if (apart && g_line_open)
        write_all(STDOUT_FILENO, "\n");
    if (bytes.empty())
        return;
    // A console that is gone loses this text; the next write tries again.
    write_all(STDOUT_FILENO, bytes);
    g_line_open = bytes.back() != '\n';
}

// The buffer of std::cout and std::cerr: it keeps the text put into the
// stream and hands it on at each line end and each flush.
class WholeWriteBuffer : public std::streambuf {
public:
    explicit WholeWriteBuffer(void (*hand_on)(std::string_view)) : hand_on_(hand_on) {}

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char one = traits_type::to_char_type(c);
            xsputn(&one, 1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char *text, std::streamsize count) override
    {
        std::string whole_lines;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            kept_.append(text, static_cast<std::size_t>(count));
            const std::size_t end = kept_.rfind('\n');
            if (end != std::string::npos) {
                whole_lines = kept_.substr(0, end + 1);
                kept_.erase(0, end + 1);
            }
        }
        if (!whole_lines.empty())
            hand_on_(whole_lines);
        return count;
    }

    // The stream stays good whatever became of the text: a console that
    // failed once is tried again at the next write.
    int sync() override
    {
        std::string text;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            text.swap(kept_);
        }
        if (!text.empty())
            hand_on_(text);
        return 0;
    }

private:
    void (*hand_on_)(std::string_view);
    std::mutex lock_;
    std::string kept_;
};

void hand_on_to_standard_output(std::string_view bytes)
{
    write_standard_output(bytes, false);
}

void hand_on_to_standard_error(std::string_view bytes)
{
    write_all(STDERR_FILENO, bytes);
}

// The C library's stream over the same writer (what the libraries the
// program links write with printf or fputs), buffered as mode says.
template <void (*HandOn)(std::string_view)>
FILE *stream_through(int mode)
{
    cookie_io_functions_t io{};
    io.write = [](void *, const char *bytes, std::size_t size) -> ssize_t {
        HandOn(std::string_view(bytes, size));
        return static_cast<ssize_t>(size);
    };
    FILE *stream = ::fopencookie(nullptr, "w", io);
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, mode, BUFSIZ);
    return stream;
}

} // namespace

void install_console_writer()
{
    // Never destroyed: the streams are flushed once more as the process
    // ends, after every object of the program is gone.
    static WholeWriteBuffer *const output = new WholeWriteBuffer(hand_on_to_standard_output);
    static WholeWriteBuffer *const error = new WholeWriteBuffer(hand_on_to_standard_error);
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(output);
    std::cerr.rdbuf(error);
    std::cout.clear();
    std::cerr.clear();
    std::fflush(stdout);
    std::fflush(stderr);
    if (FILE *c_output = stream_through<hand_on_to_standard_output>(_IOLBF))
        stdout = c_output;
    if (FILE *c_error = stream_through<hand_on_to_standard_error>(_IONBF))
        stderr = c_error;
}

void print_text(std::string_view text)
{
    std::cout << log_text(text) << std::flush;
}

void print_line_apart(std::string_view line)
{
    write_standard_output(log_text(line) + "\n", true);
}

void tell_reason(const std::string &line, LogTarget target)
{
    print_text(line + "\n");
    log_to(target, "{}", line);
}
