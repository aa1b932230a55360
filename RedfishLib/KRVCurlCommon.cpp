/*
 * Binds nine libcurl functions at run time and sends HTTPS requests through them. LoadLibraryAPI
 * has to succeed first, because the wrappers call straight through the table it fills. The POST,
 * PATCH, DELETE and upload methods hand a Prepare callback to request, while GetURL loops over
 * getCycle; both paths take one mutex and call transfer, which builds a handle, sets its options,
 * caps its time, performs it and moves the answer into the HttpResponse. The libcurl result or the
 * HTTP status then becomes one result code. Limits, trust anchor and library names are file-wide
 * state shared by later requests.
 */
#include "RedfishLib/KRVCurlCommon.h"

#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishConstants.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVRedfishIFBuilder.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>

// FileUploadForPostData reads this to choose between a multipart form and the bare file as the
// request body.
bool KRVCurlCommon::isMultipartHttpPushUri = false;

namespace {

// The values are indexes into g_funcs and have to agree with the ids in curl_func_data, since the
// wrappers look up by the one and bindFunctions stores by the other.
enum FuncId { kInit = 0, kPerform, kCleanup, kSetopt, kSlistFree, kSlistAppend, kGetinfo, kFormadd, kFormfree };

struct CurlFuncData {
    int id;
    const char *name;
};
// Row order does not matter, because each address is stored by its id: the row with id 3 fills
// g_funcs[3], which setopt reads as kSetopt.
const CurlFuncData curl_func_data[] = {
    {0, "curl_easy_init"},    {3, "curl_easy_setopt"},  {1, "curl_easy_perform"},
    {2, "curl_easy_cleanup"}, {5, "curl_slist_append"}, {4, "curl_slist_free_all"},
    {6, "curl_easy_getinfo"}, {7, "curl_formadd"},      {8, "curl_formfree"},
};

void *g_library = nullptr;
void *g_funcs[9] = {};
// Held for a whole transfer, and in getCycle also across the pauses between attempts, so one slow
// request delays the others.
std::mutex KRV_curl_api_pthread_mutex;
std::vector<std::string> g_candidates;
std::string g_trustAnchor = KRVConst::kTrustAnchorPath;
// Limits the missing-anchor message to one for each anchor setting; SetTrustAnchorPath clears it.
bool g_unverifiedNoted = false;
KRVCurlCommon::TransferLimits g_limits = KRVCurlCommon::DefaultTransferLimits();

CURL *easy_init()
{
    return reinterpret_cast<CURL *(*)()>(g_funcs[kInit])();
}
// The value goes through a C variable argument list, where nothing converts it to the type libcurl
// reads. Callers therefore pass exactly a long for numeric options, a curl_off_t for the _LARGE
// ones, and a pointer otherwise.
template <typename T>
CURLcode setopt(CURL *c, CURLoption o, T v)
{
    return reinterpret_cast<CURLcode (*)(CURL *, CURLoption, ...)>(g_funcs[kSetopt])(c, o, v);
}
CURLcode easy_perform(CURL *c)
{
    return reinterpret_cast<CURLcode (*)(CURL *)>(g_funcs[kPerform])(c);
}
void easy_cleanup(CURL *c)
{
    reinterpret_cast<void (*)(CURL *)>(g_funcs[kCleanup])(c);
}
curl_slist *slist_append(curl_slist *l, const char *s)
{
    return reinterpret_cast<curl_slist *(*)(curl_slist *, const char *)>(g_funcs[kSlistAppend])(l, s);
}
void slist_free_all(curl_slist *l)
{
    reinterpret_cast<void (*)(curl_slist *)>(g_funcs[kSlistFree])(l);
}
// Fits only those info values that libcurl writes as a long, such as the response code.
CURLcode easy_getinfo(CURL *c, CURLINFO i, long *v)
{
    return reinterpret_cast<CURLcode (*)(CURL *, CURLINFO, ...)>(g_funcs[kGetinfo])(c, i, v);
}
using formadd_t = CURLFORMcode (*)(curl_httppost **, curl_httppost **, ...);
// Gives back the bare function pointer because curl_formadd takes an option list of varying
// length, which a fixed wrapper could not pass on.
formadd_t formadd()
{
    return reinterpret_cast<formadd_t>(g_funcs[kFormadd]);
}
void formfree(curl_httppost *f)
{
    reinterpret_cast<void (*)(curl_httppost *)>(g_funcs[kFormfree])(f);
}

// Where the write callbacks put one stream of the answer, and how much of
// it they take before they end the transfer.
struct Sink {
    std::ostringstream *stream = nullptr;
    size_t limit = 0;
    // Never exceeds limit, because CallbackData adds a piece only after checking that it fits.
    size_t taken = 0;
    // Lets releaseCurlHandle tell an answer that was too large from other write errors, which
    // libcurl reports with the same code.
    bool overflowed = false;
};

// One transfer: the easy handle with its header list, form chain and the
// two streams that collect the answer.
struct CurlHandle {
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    curl_httppost *form = nullptr;
    // The tail of the chain that form heads, kept so that libcurl can append; it owns nothing and
    // is not freed on its own.
    curl_httppost *formLast = nullptr;
    int result = 0;
    std::unique_ptr<std::ostringstream> header;
    std::unique_ptr<std::ostringstream> body;
    Sink headerSink;
    Sink bodySink;
    long limitMs = 0;     // the transfer's own time limit
    long allowanceMs = 0; // an upload's extra time for its size

    // The easy handle goes first because it still refers to the header list and the form, which
    // libcurl does not copy. Each pointer may be null, so a handle that was only partly set up is
    // released the same way.
    ~CurlHandle()
    {
        if (easy != nullptr)
            easy_cleanup(easy);
        if (headers != nullptr)
            slist_free_all(headers);
        if (form != nullptr)
            formfree(form);
    }
};

// What a local operation gives back when no easy handle could be made.
constexpr int kNoHandle = 0xE000;

// Takes a piece of the answer; a piece beyond the sink's bound ends the
// transfer (libcurl reports a write error).
size_t CallbackData(char *data, size_t size, size_t count, void *userdata)
{
    auto *sink = static_cast<Sink *>(userdata);
    if (sink == nullptr || sink->stream == nullptr)
        return 0;
    const size_t n = size * count;
    // The subtraction cannot wrap, as taken stays within limit. With a limit of 100 and 90 taken,
    // a piece of 10 bytes fits and one of 11 is refused whole.
    if (n > sink->limit - sink->taken) {
        sink->overflowed = true;
        // Any count other than the one offered makes libcurl stop the transfer.
        return 0;
    }
    sink->stream->write(data, static_cast<std::streamsize>(n));
    sink->taken += n;
    return n;
}

// The last argument is the header Sink, not a stream. Header lines of each response in a redirect
// chain arrive here and count against the same bound.
size_t CallbackHeader(char *data, size_t size, size_t count, void *stream)
{
    return CallbackData(data, size, count, stream);
}

size_t CallbackRead(char *buffer, size_t size, size_t count, void *file)
{
    // A return of 0 at the end of the file tells libcurl that the body is complete.
    return std::fread(buffer, size, count, static_cast<FILE *>(file));
}

bool setTls(CURL *easy)
{
    if (::access(g_trustAnchor.c_str(), R_OK) == 0) {
        // A host check of 2 demands that the certificate names the host. If one of the three
        // options is refused, the result is false and createCurlHandle gives up before anything is
        // sent.
        return setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               setopt(easy, CURLOPT_CAINFO, g_trustAnchor.c_str()) == CURLE_OK;
    }
    if (!g_unverifiedNoted) {
        g_unverifiedNoted = true;
        KRV_LOG("No trust anchor at %s: the controller's certificate is not verified", g_trustAnchor.c_str());
    }
    setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    return true;
}

// Allows HTTPS alone through one protocol option: its named form, or, in a
// libcurl older than 7.85 that does not know that form, its bit-mask form
// with the same single protocol. False when neither takes it.
bool allowHttpsOnly(CURL *e, CURLoption named, CURLoption bitmask)
{
    const CURLcode r = setopt(e, named, "https");
    // Only an unknown option leads to the older form; another error means the library knows the
    // named form but did not accept it, so the setup fails.
    if (r != CURLE_UNKNOWN_OPTION)
        return r == CURLE_OK;
    return setopt(e, bitmask, static_cast<long>(CURLPROTO_HTTPS)) == CURLE_OK;
}

// Options every request carries. HTTPS only, also after a redirect, and
// bounded connect and stall times so that a hung controller cannot block
// the caller for ever. The protocol options have their older form; every
// other option the client sets is in libcurl 7.61 already.
bool setCommonOptions(CurlHandle &h, const KRVCurlCommon::ConnectionInfo &info)
{
    CURL *e = h.easy;
    setopt(e, CURLOPT_VERBOSE, 0L);
    if (!setTls(e))
        return false;
    setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    if (!allowHttpsOnly(e, CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS) ||
        !allowHttpsOnly(e, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS))
        return false;
    setopt(e, CURLOPT_HEADERFUNCTION, &CallbackHeader);
    setopt(e, CURLOPT_WRITEFUNCTION, &CallbackData);
    // The sinks are filled before libcurl gets their addresses. Those addresses stay valid for the
    // whole transfer because createCurlHandle keeps the handle on the heap and it is not moved.
    h.bodySink = Sink{h.body.get(), g_limits.maxAnswerBytes};
    h.headerSink = Sink{h.header.get(), g_limits.maxHeaderBytes};
    setopt(e, CURLOPT_WRITEDATA, static_cast<void *>(&h.bodySink));
    setopt(e, CURLOPT_HEADERDATA, static_cast<void *>(&h.headerSink));
    // An announced length above the bound is refused before any byte of it.
    setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(g_limits.maxAnswerBytes));
    setopt(e, CURLOPT_URL, info.url.c_str());
    setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (info.port != 0)
        setopt(e, CURLOPT_PORT, static_cast<long>(info.port));
    if (info.basicAuth) {
        // libcurl copies string options, so this local may end before the transfer starts. The
        // same holds for the URL.
        std::string userpwd = info.user + ":" + info.password;
        setopt(e, CURLOPT_USERPWD, userpwd.c_str());
    }
    setopt(e, CURLOPT_CONNECTTIMEOUT_MS, g_limits.connectTimeoutMs);
    // Together these two end a transfer that stays below the given bytes per second for the given
    // number of seconds.
    setopt(e, CURLOPT_LOW_SPEED_LIMIT, g_limits.lowSpeedLimitBytes);
    setopt(e, CURLOPT_LOW_SPEED_TIME, g_limits.lowSpeedTimeSeconds);
    // Only recorded here: an upload may still raise it, and setTimeLimit later passes the final
    // value to libcurl.
    h.limitMs = g_limits.requestDeadlineMs;
    return true;
}

// An upload's deadline: the request deadline plus one second for every
// uploadBytesPerSecond of the file. Its prompt limit grows by the same
// allowance, so that its operation's deadline does not cut a large upload
// short.
void setUploadDeadline(CurlHandle &h, const std::string &path)
{
    struct stat st {};
    long long extraSeconds = 0;
    // The added 1 rounds up, so a small file still gets a second. At 1,000,000 bytes per second, a
    // file of 2,500,000 bytes gets 2 + 1 = 3 seconds, or 3000 ms. An empty file, or one that stat
    // cannot reach, gets nothing extra.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 && g_limits.uploadBytesPerSecond > 0)
        extraSeconds = static_cast<long long>(st.st_size) / g_limits.uploadBytesPerSecond + 1;
    // The largest number of seconds for which seconds * 1000 plus the request deadline still fits
    // in a long. This matters for huge files where long has 32 bits.
    const long long most = (std::numeric_limits<long>::max() - g_limits.requestDeadlineMs) / 1000;
    if (extraSeconds > most)
        extraSeconds = most;
    h.allowanceMs = static_cast<long>(extraSeconds * 1000);
    h.limitMs = g_limits.requestDeadlineMs + h.allowanceMs;
}

// The time within which the transfer counts as prompt: the prompt limit and
// an upload's allowance.
std::chrono::milliseconds promptLimit(const CurlHandle &h)
{
    return std::chrono::milliseconds(g_limits.promptTransferMs + h.allowanceMs);
}

// The transfer's time limit: its own, and no more than its operation has
// room for. False when the operation's deadline has already passed.
bool setTimeLimit(CurlHandle &h)
{
    long limit = h.limitMs;
    if (auto left = KRVOperationDeadline::Left()) {
        // libcurl reads a timeout of 0 as no limit at all, so a spent deadline has to stop the
        // request here and must not be passed on.
        if (left->count() == 0) {
            KRV_LOG("The operation's deadline has passed; nothing is sent");
            return false;
        }
        // When TransferRoom gives no value, all the time left to the operation is the bound.
        auto room = KRVOperationDeadline::TransferRoom(promptLimit(h)).value_or(*left);
        // The smaller bound wins: a limit of 60000 ms with room for 12000 ms gives 12000.
        limit = static_cast<long>(std::min<long long>(limit, room.count()));
    }
    setopt(h.easy, CURLOPT_TIMEOUT_MS, limit);
    return true;
}

std::unique_ptr<CurlHandle> createCurlHandle(const KRVCurlCommon::ConnectionInfo &info)
{
    // CreateConnectionInfo leaves the URL empty for a port out of range, and this is where such a
    // request ends.
    if (info.url.empty())
        return nullptr;
    auto h = std::make_unique<CurlHandle>();
    h->header = std::make_unique<std::ostringstream>();
    h->body = std::make_unique<std::ostringstream>();
    h->easy = easy_init();
    if (h->easy == nullptr) {
        KRV_LOG("CURL Init Failed");
        return nullptr;
    }
    // On failure the unique_ptr runs the CurlHandle destructor, so the easy handle made above is
    // cleaned up.
    if (!setCommonOptions(*h, info)) {
        KRV_LOG("The transfer options cannot be set; nothing is sent");
        return nullptr;
    }
    return h;
}

void addHttpHeader(CurlHandle &h, const KRVCurlCommon::HeaderMap &headers)
{
    for (const auto &[name, value] : headers) {
        // Builds lines such as "Accept:text/plain"; the space after the colon is optional in HTTP.
        // A header with an empty value ends at the colon, which libcurl takes as an order to leave
        // out its own header of that name.
        std::string line = name;
        line += ':';
        line += value;
        h.headers = slist_append(h.headers, line.c_str());
    }
    // libcurl keeps the pointer and does not copy the list, so the list stays in the CurlHandle
    // until the transfer is over.
    if (h.headers != nullptr)
        setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
}

// Whether some of the answer (a header line or body bytes) reached the
// client: a transfer cut at its time limit after that was cut while the
// controller was still answering.
bool answerBegun(const CurlHandle &h)
{
    return h.headerSink.taken + h.bodySink.taken > 0;
}

// Sorts the libcurl result for the deadline bookkeeping. An HTTP error status still counts as
// Answered, because the transfer itself succeeded; only a timeout is Cut.
KRVOperationDeadline::TransferEnd transferEnd(const CurlHandle &h)
{
    if (h.result == 0)
        return KRVOperationDeadline::TransferEnd::Answered;
    return h.result == CURLE_OPERATION_TIMEDOUT ? KRVOperationDeadline::TransferEnd::Cut
                                                : KRVOperationDeadline::TransferEnd::Failed;
}

void releaseCurlHandle(CurlHandle &h, KRVCurlCommon::HttpResponse *response)
{
    // The bound can be hit in two ways: libcurl refuses an announced length that is too large, or
    // the sink overflows when the length was not announced.
    if (h.bodySink.overflowed || h.result == CURLE_FILESIZE_EXCEEDED)
        KRV_LOG("The controller's answer is larger than %zu bytes; the transfer was ended", g_limits.maxAnswerBytes);
    if (h.headerSink.overflowed)
        KRV_LOG("The controller's header block is larger than %zu bytes; the transfer was ended",
                g_limits.maxHeaderBytes);
    if (h.result == CURLE_OPERATION_TIMEDOUT) {
        // Relies on transfer having cleared the flag beforehand, since it is written only on a
        // timeout.
        response->cutWhileAnswering = answerBegun(h);
        if (response->cutWhileAnswering)
            KRV_LOG("The transfer did not end within its deadline; the controller was still answering");
        else
            KRV_LOG("The transfer did not end within its deadline; the controller sent no answer");
    }
    // After a failed transfer the response keeps the status and streams it had before, so a fresh
    // one still shows status -1. Partial answers stay in the handle and are dropped with it.
    if (h.result != 0)
        return;
    long status = 0;
    easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    response->httpStatus = status;
    // No callback runs after easy_perform has returned, so the streams the sinks point to can
    // change owner here.
    response->header = std::move(h.header);
    response->body = std::move(h.body);
}

using Prepare = std::function<bool(CurlHandle &)>;

// Makes the handle, adds the headers, lets the request kind add its own
// options, performs and finishes. Gives the libcurl result, or kNoHandle.
int transfer(const KRVCurlCommon::ConnectionInfo &info, const KRVCurlCommon::HeaderMap &headers,
             KRVCurlCommon::HttpResponse *response, const Prepare &prepare)
{
    // Cleared before the first early return, so that a reused response does not carry the flag of
    // an earlier transfer.
    response->cutWhileAnswering = false;
    auto h = createCurlHandle(info);
    if (!h)
        return kNoHandle;
    addHttpHeader(*h, headers);
    // Runs after the common options, so a request kind can override them. A null callback, as
    // getCycle passes, leaves libcurl's default method, GET. A callback that returns false means
    // nothing is sent.
    if (prepare && !prepare(*h))
        return kNoHandle;
    // Has to follow prepare, because an upload raises limitMs and allowanceMs there and both enter
    // the calculation. The code returned on failure is treated by the callers like a libcurl
    // error.
    if (!setTimeLimit(*h))
        return kKRVTransferTimedOut;
    const auto start = API_KRV_REDFISH::Now();
    h->result = easy_perform(h->easy);
    // Reads the result and the upload allowance, so it comes after easy_perform has stored its
    // code and while the handle still exists.
    KRVOperationDeadline::NoteTransfer(API_KRV_REDFISH::Now() - start, promptLimit(*h), transferEnd(*h));
    releaseCurlHandle(*h, response);
    return h->result;
}

uint32_t outcome(int code, const KRVCurlCommon::HttpResponse *response)
{
    // The status is consulted only when the transfer succeeded, because otherwise it may stem from
    // an earlier use of the response.
    if (code != 0)
        return KRVCurlCommon::ConvertCURLErrorCode(static_cast<uint32_t>(code));
    return KRVCurlCommon::ConvertHTTPStatus(response->httpStatus);
}

// One request under the transfer mutex. localName names the local
// operation in its "Ret Value" line (null: no such line).
uint32_t request(const char *urlFormat, const char *localName, const KRVCurlCommon::ConnectionInfo &info,
                 const KRVCurlCommon::HeaderMap &headers, KRVCurlCommon::HttpResponse *response, const Prepare &prepare)
{
    // Checked before the lock and the transfer, both of which go on to rely on a valid response.
    // The urlFormat passed in has to hold exactly one %s, for the URL.
    if (response == nullptr) {
        KRV_LOG("HTTPResponse handle is NULL");
        return KRVCode::Generic;
    }
    KRV_LOG(urlFormat, info.url.c_str());
    int code = 0;
    {
        // The inner block frees the mutex before the result is logged and converted. The prepare
        // callback runs inside it, so it must not start another request: the mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(KRV_curl_api_pthread_mutex);
        code = transfer(info, headers, response, prepare);
    }
    if (localName != nullptr)
        KRV_LOG("%s Ret Value = %d", localName, code);
    return outcome(code, response);
}

// The kind decides how value is read: CURLFORM_COPYCONTENTS sends the text itself and copies it
// now, while CURLFORM_FILE takes it as the name of a file that libcurl reads during the transfer.
// CURLFORM_END has to close the argument list.
bool addFormPart(CurlHandle &h, const char *name, CURLformoption kind, const std::string &value,
                 const char *contentType)
{
    CURLFORMcode r;
    if (contentType != nullptr)
        r = formadd()(&h.form, &h.formLast, CURLFORM_COPYNAME, name, kind, value.c_str(), CURLFORM_CONTENTTYPE,
                      contentType, CURLFORM_END);
    else
        r = formadd()(&h.form, &h.formLast, CURLFORM_COPYNAME, name, kind, value.c_str(), CURLFORM_END);
    return r == CURL_FORMADD_OK;
}

// Call it after the last part has been added: it hands over the head of the chain, which is null
// until the first part exists. The chain is not copied and stays owned by the handle.
bool postForm(CurlHandle &h)
{
    return setopt(h.easy, CURLOPT_HTTPPOST, h.form) == CURLE_OK;
}

std::string runForOutput(const std::vector<std::string> &argv);

std::string getCurlLibName()
{
    std::istringstream in(runForOutput({"/sbin/ldconfig", "-p"}));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("libcurl.so") == std::string::npos)
            continue;
        // A listing line such as "libcurl.so.4 (libc6,x86-64) => /usr/lib/libcurl.so.4" yields its
        // first word, libcurl.so.4. The first match wins, and no match gives an empty name.
        std::istringstream words(line);
        std::string first;
        words >> first;
        return first;
    }
    return {};
}

std::vector<std::string> libraryCandidates()
{
    // Names set through SetLibraryCandidates replace the platform's own list entirely; they are
    // not tried in addition to it.
    if (!g_candidates.empty())
        return g_candidates;
    if (KRVSingletonQueryHostOS::GetInstance()->IsESXiKernel())
        return {KRVConst::kCurlVmkernelPath};
    return {KRVConst::kCurlSoname, ""}; // "" stands for the ldconfig listing
}

} // namespace

#include <sys/wait.h>

namespace {

// Runs a program (absolute path, no shell) and gives its standard output;
// empty when it cannot start or does not exit with status 0.
std::string runForOutput(const std::vector<std::string> &argv)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends from leaking into other programs started at the same
    // time; a leaked write end would hold the read loop open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    cmbase::ChildLaunch launch;
    launch.output = cmbase::ChildStream::From(fds[1]);
    launch.error = cmbase::ChildStream::Null();
    const pid_t pid = cmbase::SpawnChild(argv, launch);
    // errno is saved at once because close may change it. The parent's write end is then closed,
    // as the read loop would otherwise never see the end of the output.
    const int rc = pid < 0 ? errno : 0;
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    // The output is drained before the child is waited for; a child with more output than the pipe
    // holds would otherwise block while the parent waits for it.
    while (rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
        // A signal that interrupts the read is no error, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Waits for each child that did start, also after a read error, so that none is left as a
    // zombie.
    const int status = rc == 0 ? cmbase::WaitForChild(pid) : -1;
    // WEXITSTATUS has a meaning only after WIFEXITED, so a child killed by a signal is caught by
    // the earlier test.
    if (rc != 0 || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        KRV_LOG("%s :Failed(%d)", argv[0].c_str(), rc != 0 ? rc : status);
        return {};
    }
    return out;
}

bool bindFunctions()
{
    for (const auto &row : curl_func_data) {
        void *address = CPlatformLayer::GetProcAddress(g_library, row.name);
        // One missing function fails the whole binding, though rows handled before it have already
        // been stored.
        if (address == nullptr) {
            KRV_LOG("Unable to Get Address of function = %s", row.name);
            return false;
        }
        // Keeps the write below inside the nine slots of g_funcs.
        if (row.id < 0 || row.id > 8) {
            KRV_LOG("Cannnot find function ID = %d", row.id); // sic: the library's own text
            continue;
        }
        g_funcs[row.id] = address;
    }
    return true;
}

} // namespace

uint32_t KRVCurlCommon::LoadLibraryAPI()
{
    void *handle = nullptr;
    // The name is a copy because the lookup may replace it.
    for (std::string name : libraryCandidates()) {
        // The lookup starts a child process, so it runs only when the loop gets this far, after
        // the names before it have failed to load.
        if (name.empty())
            name = getCurlLibName();
        KRV_LOG("CURL_LIB_NAME = %s", name.c_str());
        if (!name.empty())
            handle = CPlatformLayer::Load_Library_without_Customization(name);
        if (handle != nullptr)
            break;
        KRV_LOG("Unable to load library = %s", name.c_str());
    }
    if (handle == nullptr)
        return KRVCode::LibraryMissing;
    // Has to be set before bindFunctions, which resolves the names in this library.
    g_library = handle;
    return bindFunctions() ? KRVCode::Success : KRVCode::LibraryMissing;
}

KRVCurlCommon::ConnectionInfo KRVCurlCommon::CreateConnectionInfo(const KRVRedfishSocketInfo &socket,
                                                                  const std::string &path,
                                                                  const KRVRedfishAuthentication &auth)
{
    ConnectionInfo info;
    info.port = socket.port;
    if (socket.port >= 1 && socket.port <= 65535) {
        std::string host = socket.addressFamily == 10 ? "[" + socket.host + "]" : socket.host;
        info.url = "https://" + host + ":" + std::to_string(socket.port) + path;
    } else {
        KRV_LOG("Port %lld is out of range; nothing is sent", static_cast<long long>(socket.port));
    }
    // The credentials travel in the ConnectionInfo and reach libcurl through CURLOPT_USERPWD, not
    // through the header map.
    if (auto *basic = auth.basic()) {
        info.basicAuth = true;
        info.user = basic->GetUsername();
        info.password = basic->GetPassword();
    }
    return info;
}

KRVCurlCommon::HeaderMap KRVCurlCommon::CreateHttpHeader(const KRVRedfishAuthentication &auth)
{
    HeaderMap headers;
    // Returns an empty map on purpose: setCommonOptions supplies the user and password for this
    // type.
    if (auth.authenticationType == 1) {
        KRV_LOG("Using Basic Authentication");
        return headers;
    }
    if (auto *oauth = auth.oauth()) {
        std::string token = oauth->GetOAuthToken();
        // Without a token no Authorization header is added, and the caller still receives a usable
        // map.
        if (!token.empty()) {
            headers["Authorization"] = "bearer " + token;
            KRV_LOG("Using OAuth Authentication");
        }
    }
    return headers;
}

std::string KRVCurlCommon::RedactedHeaderValue(const std::string &name, const std::string &value)
{
    // The match is exact, in the spelling CreateHttpHeader uses. Searching backwards from position
    // 0 is a prefix test, so "bearer abc" becomes "bearer <redacted>" and a value of another
    // scheme is hidden completely.
    if (name == "Authorization")
        return value.rfind("bearer ", 0) == 0 ? "bearer <redacted>" : "<redacted>";
    return value;
}

uint32_t KRVCurlCommon::ConvertHTTPStatus(int64_t status)
{
    KRV_LOG("http status code for conversion = %d", static_cast<int>(status));
    if (status >= 200 && status <= 299)
        return KRVCode::Success;
    // The status stays in the result for the caller: 404, which is 0x194, is ORed into the generic
    // code.
    return KRVCode::Generic | static_cast<uint32_t>(status);
}

uint32_t KRVCurlCommon::ConvertCURLErrorCode(uint32_t code)
{
    KRV_LOG("curl error code for conversion = %d", static_cast<int>(code));
    // Callers pass only non-zero codes. A libcurl timeout, 28, adds 0x1C to the base.
    return KRVCode::CurlBase | code;
}

namespace {

// Applied by GetURL to the status stored in the response. The initial -1 is not in the list, so a
// fresh response whose transfers all failed is not tried for another cycle.
bool retryableStatus(int64_t s)
{
    return s == 404 || s == 500 || s == 401 || s == 503;
}

// One cycle of up to three attempts under the transfer mutex; a failed
// attempt pauses 10 seconds with the mutex held.
uint32_t getCycle(const KRVCurlCommon::ConnectionInfo &info, const KRVCurlCommon::HeaderMap &headers,
                  KRVCurlCommon::HttpResponse *response)
{
    int code = 0;
    std::unique_lock<std::mutex> lock(KRV_curl_api_pthread_mutex);
    for (int attempt = 0; attempt < 3; ++attempt) {
        code = transfer(info, headers, response, nullptr);
        KRV_LOG("localGetURL Ret Value = %d", code);
        // Zero means that an HTTP answer came, whatever its status. Error statuses therefore leave
        // this loop at once and are retried, if at all, by GetURL; only transport failures use up
        // the three attempts.
        if (code == 0) {
            lock.unlock();
            return KRVCurlCommon::ConvertHTTPStatus(response->httpStatus);
        }
        // Checked before the pause, so that no 10 seconds are spent once a further attempt would
        // be refused anyway.
        if (KRVOperationDeadline::Passed())
            break;
        API_KRV_REDFISH::Sleeper().SleepSeconds(10);
    }
    lock.unlock();
    return KRVCurlCommon::ConvertCURLErrorCode(static_cast<uint32_t>(code));
}

} // namespace

uint32_t KRVCurlCommon::GetURL(const KRVRedfishSocketInfo &socket, const std::string &path,
                               const KRVRedfishAuthentication &auth, HttpResponse *response, bool retry)
{
    if (response == nullptr) {
        KRV_LOG("HTTPResponse handle is NULL");
        return KRVCode::Generic;
    }
    ConnectionInfo info = CreateConnectionInfo(socket, path, auth);
    KRV_LOG("GET: %s", info.url.c_str());
    // Lives for the whole call, so all cycles and their pauses share one operation deadline rather
    // than getting a new one each.
    KRVOperationDeadline deadline;
    // The loop returns once the count reaches 11. Starting at 0 allows up to 11 cycles; starting
    // at 10 allows one, after which a retryable status still costs one pause before the return.
    int cycle = retry ? 0 : 10;
    for (;;) {
        // Built anew in each cycle, so that a retry after a 401 carries a newly fetched token.
        HeaderMap headers = CreateHttpHeader(auth);
        uint32_t result = getCycle(info, headers, response);
        // Decides by the stored status and not by result, which may be a libcurl error.
        if (!retryableStatus(response->httpStatus))
            return result;
        if (KRVOperationDeadline::Passed()) {
            KRV_LOG("Get: %s, HttpStatus : %d, the operation's deadline has passed", info.url.c_str(),
                    static_cast<int>(response->httpStatus));
            return result;
        }
        KRV_LOG("Get: %s, HttpStatus : %d, sleepSec = %d, RetCount = %d", info.url.c_str(),
                static_cast<int>(response->httpStatus), 10, cycle);
        API_KRV_REDFISH::Sleeper().SleepSeconds(10);
        if (++cycle >= 11)
            return result;
    }
}

uint32_t KRVCurlCommon::PostURL(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                                const std::string &body)
{
    return request("POST: %s", "localPostURL", info, headers, response, [&](CurlHandle &h) {
        // libcurl does not copy this body, so the string has to outlive the transfer; it does,
        // because request returns only when the transfer is over. No size is set, so the body ends
        // at its first null byte.
        setopt(h.easy, CURLOPT_POSTFIELDS, body.c_str());
        return setopt(h.easy, CURLOPT_CUSTOMREQUEST, "POST") == CURLE_OK;
    });
}

uint32_t KRVCurlCommon::PatchURL(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                                 const std::string &body)
{
    return request("PATCH: %s", nullptr, info, headers, response, [&](CurlHandle &h) {
        // Setting the fields makes libcurl send a body as it would for POST; the custom request
        // then replaces only the method word.
        setopt(h.easy, CURLOPT_POSTFIELDS, body.c_str());
        return setopt(h.easy, CURLOPT_CUSTOMREQUEST, "PATCH") == CURLE_OK;
    });
}

uint32_t KRVCurlCommon::DeleteURL(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response)
{
    // No body is set, so only the method word differs from a plain GET.
    return request("DELETE: %s", "localDeleteURL", info, headers, response,
                   [&](CurlHandle &h) { return setopt(h.easy, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK; });
}

uint32_t KRVCurlCommon::FileUpload(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                                   const std::string &path)
{
    return request("FileUpload POST: %s", "localFileUpload", info, headers, response, [&](CurlHandle &h) {
        KRV_LOG("localFileUpload Path = %s", path.c_str());
        // Belongs inside the callback, since transfer computes the final time limit right after it
        // returns.
        setUploadDeadline(h, path);
        // The chain stops at the first part that libcurl refuses, and the false result keeps an
        // incomplete form from being sent.
        return addFormPart(h, "sendfile", CURLFORM_FILE, path, nullptr) &&
               addFormPart(h, "filename", CURLFORM_COPYCONTENTS, path, nullptr) &&
               addFormPart(h, "submit", CURLFORM_COPYCONTENTS, "send", nullptr) && postForm(h);
    });
}

namespace {

// The returned callable holds path and parameters by reference, so it must run while both still
// exist. The callers below pass it straight to request, which is done with it before they return.
Prepare fileWithParameters(const char *localName, const std::string &path, const std::string &parameters)
{
    return [localName, &path, &parameters](CurlHandle &h) {
        KRV_LOG("%s Path = %s", localName, path.c_str());
        setUploadDeadline(h, path);
        return addFormPart(h, "UpdateFile", CURLFORM_FILE, path, "application/octet-stream") &&
               addFormPart(h, "UpdateParameters", CURLFORM_COPYCONTENTS, parameters, "application/json") && postForm(h);
    };
}

std::string multipartParameters(int bmcType)
{
    KRVJson root(cJSON_CreateObject());
    // A controller of another type gets an empty text, which FileUploadForPostData still sends as
    // the parameters part.
    if (!root || (bmcType != KRV_BMC_KAVLO && bmcType != KRV_BMC_OPENBMC))
        return {};
    if (bmcType == KRV_BMC_KAVLO) {
        // Objects added to the tree belong to root and are freed with it. This branch yields
        // {"Targets":[],"@Redfish.OperationApplyTime":"OnReset"}.
        cJSON_AddItemToObject(root.get(), "Targets", cJSON_CreateArray());
    } else {
        cJSON *targets = cJSON_AddArrayToObject(root.get(), "Targets");
        cJSON_AddItemToArray(targets, cJSON_CreateString("/redfish/v1/Managers/bmc"));
        // The nested calls build Oem and, inside it, Corvane; the inner call returns the new
        // object so that the outer one can add to it.
        cJSON *corvane = cJSON_AddObjectToObject(cJSON_AddObjectToObject(root.get(), "Oem"), "Corvane");
        cJSON_AddStringToObject(corvane, "OperationType", "update");
    }
    cJSON_AddStringToObject(root.get(), "@Redfish.OperationApplyTime", "OnReset");
    std::string text = KRVPrintJson(root.get());
    KRV_LOG("Update Parms For Multipart Update: %s", text.c_str());
    return text;
}

struct FileCloser {
    // unique_ptr does not call its deleter for a null pointer, so fclose never receives one.
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

uint32_t KRVCurlCommon::FileUploadForRollback(const ConnectionInfo &info, const HeaderMap &headers,
                                              HttpResponse *response, const std::string &path,
                                              const std::string &parameters)
{
    return request("FileUploadForRollback POST: %s", "localFileUploadForRollback", info, headers, response,
                   fileWithParameters("localFileUploadForRollback", path, parameters));
}

// Sends the same form as FileUploadForRollback; the two differ only in the names they log.
uint32_t KRVCurlCommon::FileUploadWithPostData(const ConnectionInfo &info, const HeaderMap &headers,
                                               HttpResponse *response, const std::string &path,
                                               const std::string &parameters)
{
    return request("FileUploadWithPostData POST: %s", "localFileUploadWithPostData", info, headers, response,
                   fileWithParameters("localFileUploadWithPostData", path, parameters));
}

uint32_t KRVCurlCommon::FileUploadForPostData(const ConnectionInfo &info, const HeaderMap &headers,
                                              HttpResponse *response, const std::string &path, int bmcType)
{
    if (isMultipartHttpPushUri) {
        return request("POST: %s", "localMultipartFileUpload", info, headers, response, [&](CurlHandle &h) {
            // May be a local of the callback, because CURLFORM_COPYCONTENTS copies the text while
            // the part is added.
            std::string parameters = multipartParameters(bmcType);
            KRV_LOG("localMultipartFileUpload Path = %s", path.c_str());
            setUploadDeadline(h, path);
            // The parameters go ahead of the file here, the reverse of the order in
            // fileWithParameters.
            return addFormPart(h, "UpdateParameters", CURLFORM_COPYCONTENTS, parameters, "application/json") &&
                   addFormPart(h, "UpdateFile", CURLFORM_FILE, path, "application/octet-stream") && postForm(h);
        });
    }
    // Declared outside the callback because libcurl reads from it after the callback has returned.
    // It is closed when this function ends, whether or not the transfer succeeded.
    std::unique_ptr<FILE, FileCloser> file;
    return request("POST: %s", "localFileUploadPostData", info, headers, response, [&](CurlHandle &h) {
        KRV_LOG("localFileUploadPostData Path = %s", path.c_str());
        struct stat st {};
        // The size from stat is needed below, so a file that cannot be examined is treated like
        // one that cannot be opened.
        file.reset(::stat(path.c_str(), &st) == 0 ? std::fopen(path.c_str(), "rb") : nullptr);
        if (!file) {
            KRV_LOG("localFileUploadPostData cannot open %s; nothing is sent", path.c_str());
            return false;
        }
        setUploadDeadline(h, path);
        setopt(h.easy, CURLOPT_POST, 1L);
        // Announces the length of the body in advance; the data itself then comes through
        // CallbackRead.
        setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        setopt(h.easy, CURLOPT_READFUNCTION, &CallbackRead);
        return setopt(h.easy, CURLOPT_READDATA, static_cast<void *>(file.get())) == CURLE_OK;
    });
}

// Read only by LoadLibraryAPI, so a change has no effect on a library that is already bound until
// that is called again.
void KRVCurlCommon::SetLibraryCandidates(std::vector<std::string> names)
{
    g_candidates = std::move(names);
}

KRVCurlCommon::TransferLimits KRVCurlCommon::DefaultTransferLimits()
{
    // The values follow the member order of TransferLimits. Four times are turned from seconds
    // into milliseconds; the low-speed time stays in seconds because its libcurl option expects
    // seconds.
    return TransferLimits{KRVConst::kConnectTimeoutSeconds * 1000,
                          KRVConst::kLowSpeedLimitBytes,
                          KRVConst::kLowSpeedTimeSeconds,
                          KRVConst::kRequestDeadlineSeconds * 1000,
                          KRVConst::kUploadBytesPerSecond,
                          KRVConst::kMaxAnswerBytes,
                          KRVConst::kMaxHeaderBytes,
                          KRVConst::kOperationDeadlineSeconds * 1000,
                          KRVConst::kPromptTransferSeconds * 1000};
}

KRVCurlCommon::TransferLimits KRVCurlCommon::CurrentTransferLimits()
{
    return g_limits;
}

// Takes effect with the next transfer that is set up. It does not take the transfer mutex, so call
// it while no request is running.
void KRVCurlCommon::SetTransferLimits(const TransferLimits &limits)
{
    g_limits = limits;
}

void KRVCurlCommon::SetTrustAnchorPath(std::string path)
{
    g_trustAnchor = std::move(path);
    g_unverifiedNoted = false; // a new anchor setting is noted anew
}
