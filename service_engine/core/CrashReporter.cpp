/*
 * Records fatal signals and explicit messages as small text files in one folder and uploads those
 * files over HTTP. start prepares the folder and static buffers, installs the handlers and, given
 * a DSN, starts a thread that sends the reports already waiting. The signal handler only writes a
 * file and hands the signal on, leaving the upload to a later send. capture_message puts its file
 * in the same folder for the same sender. g_mutex covers starting and stopping, and
 * on_thread_start gives the calling thread a signal stack of its own.
 */
#include "core/CrashReporter.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "core/Settings.h"

namespace crash_reporter {
namespace {

// The same index means the same signal here, in kSignalNames and in g_previous, so the order and
// length of the two tables must match.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
constexpr size_t kSignalCount = std::size(kSignals);
// Both report writers end their file names with this, and report_files selects by it.
constexpr const char* kReportSuffix = ".report";

// Filled by start before the handlers are installed; only read inside the handler.
char g_folder[4096];
char g_release[256];
struct sigaction g_previous[kSignalCount];
// Signal stack for the thread that calls start. Its storage must not move or be freed while it is
// registered.
std::vector<char> g_alternate_stack;
stack_t g_previous_stack {};

std::mutex g_mutex; // guards g_started and g_sender (start/stop)
bool g_started = false;
std::thread g_sender;

// Async-signal-safe text building: no allocation, no locale, no stdio.
struct SignalText {
    // Holds the longest report path: 4095 bytes of folder, 7 for "/crash-", up to 20 digits, a
    // dash, 20 more digits and 7 for the suffix make 4150. Longer text is cut, and the last byte
    // is kept for the terminator.
    char data[4400];
    size_t size = 0;
    void add(const char* text)
    {
        while (*text && size + 1 < sizeof data)
            data[size++] = *text++;
        data[size] = '\0';
    }
    void add(unsigned long value)
    {
        char digits[24];
        size_t count = 0;
        // Digits come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3.
        // Testing at the end of the loop lets 0 print as "0".
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        while (count && size + 1 < sizeof data)
            data[size++] = digits[--count];
        data[size] = '\0';
    }
};

void write_text(int fd, const SignalText& text)
{
    size_t written = 0;
    // write may accept only part of the text, so the rest is offered again; an error or a zero
    // count gives up and leaves what was written.
    while (written < text.size) {
        const ssize_t n = ::write(fd, text.data + written, text.size - written);
        if (n <= 0)
            return;
        written += static_cast<size_t>(n);
    }
}

// Runs in a process that may hold a broken heap or a held lock, so it works from the buffers
// filled by start and from stack memory, and must not allocate or lock. If the report file cannot
// be created, the signal is still handed on.
void on_fatal_signal(int signal_number, siginfo_t*, void*)
{
    size_t index = 0;
    while (index < kSignalCount && kSignals[index] != signal_number)
        ++index;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);

    SignalText path;
    path.add(g_folder);
    path.add("/crash-");
    path.add(static_cast<unsigned long>(now.tv_sec));
    path.add("-");
    path.add(static_cast<unsigned long>(getpid()));
    path.add(kReportSuffix);
    // O_EXCL makes a second crash of the same process within the same second skip its report
    // instead of overwriting the first.
    const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        SignalText head;
        head.add("kind: crash\nrelease: ");
        head.add(g_release);
        head.add("\ntime: ");
        head.add(static_cast<unsigned long>(now.tv_sec));
        head.add("\nsignal: ");
        head.add(static_cast<unsigned long>(signal_number));
        head.add(" ");
        head.add(index < kSignalCount ? kSignalNames[index] : "?");
        head.add("\nbacktrace:\n");
        write_text(fd, head);
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
        ::fsync(fd);
        ::close(fd);
    }
    // Hand the signal back to whoever had it before (the default: end the process with a
    // core), so the crash ends the process the way it would have without us.
    if (index < kSignalCount) {
        struct sigaction previous = g_previous[index];
        // An ignored signal would be dropped when raised below, so the default action takes its
        // place. sa_handler is meaningful only without SA_SIGINFO, hence the flag test.
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
            previous.sa_handler = SIG_DFL;
        sigaction(signal_number, &previous, nullptr);
    } else {
        signal(signal_number, SIG_DFL);
    }
    // The signal is blocked while its handler runs, so this one stays pending and reaches the
    // restored disposition when the handler returns.
    raise(signal_number);
}

void copy_into(char* target, size_t capacity, const std::string& text)
{
    // Cuts long text to fit: a capacity of 256 keeps at most 255 bytes. The capacity must be at
    // least 1, or the subtraction would wrap.
    const size_t size = std::min(capacity - 1, text.size());
    std::memcpy(target, text.data(), size);
    target[size] = '\0';
}

// Large enough for the handler and backtrace() even when the stack itself overflowed.
size_t alternate_stack_size()
{
    return std::max<size_t>(SIGSTKSZ, 64 * 1024);
}

// One thread's alternate stack, mapped with a guard page below it and unmapped when the thread
// ends. Pages are committed only when a handler runs on them.
class ThreadStack {
public:
    ThreadStack() = default;
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;
    ~ThreadStack()
    {
        if (!mapping_)
            return;
        // The kernel must forget the stack before its memory goes, or a later signal on this
        // thread would run on unmapped pages.
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mapping_, mapped_);
    }
    void install()
    {
        // A thread that already has an alternate stack, from here or elsewhere, keeps it. On
        // failure below the thread simply goes without one, and its handlers run on the normal
        // stack.
        stack_t current {};
        if (mapping_ || (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)))
            return;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounded up to whole pages, as mprotect works on pages. With 4096-byte pages, 65536 stays
        // 65536, and the guard page brings the mapping to 69632.
        const size_t size = (alternate_stack_size() + page - 1) / page * page;
        void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED)
            return;
        stack_t stack {};
        // Stacks grow downwards, so the inaccessible page lies at the low end and an overflow
        // faults there instead of overwriting neighbouring memory.
        stack.ss_sp = static_cast<char*>(mapping) + page;
        stack.ss_size = size;
        if (mprotect(mapping, page, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
            munmap(mapping, size + page);
            return;
        }
        // Recorded only after registration succeeded, so the destructor undoes nothing that was
        // not set up.
        mapping_ = mapping;
        mapped_ = size + page;
    }

private:
    void* mapping_ = nullptr;
    size_t mapped_ = 0;
};

thread_local ThreadStack t_thread_stack;

bool install_handlers()
{
    g_alternate_stack.assign(alternate_stack_size(), 0);
    stack_t stack {};
    stack.ss_sp = g_alternate_stack.data();
    stack.ss_size = g_alternate_stack.size();
    // This registers a stack for the calling thread only, which is why other threads go through
    // on_thread_start.
    if (sigaltstack(&stack, &g_previous_stack) != 0)
        return false;
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK moves the handler to the alternate stack; without it, a crash by stack overflow
    // would leave the handler no room to run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        if (sigaction(kSignals[i], &action, &g_previous[i]) != 0)
            return false;
    return true;
}

void restore_handlers()
{
    // The handlers go first, so on_fatal_signal is no longer installed when its stack is
    // withdrawn.
    for (size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    sigaltstack(&g_previous_stack, nullptr);
}

// Strips everything but hex digits from a GUID and lowers their case. Anything other than exactly
// 32 digits gives an empty string, which capture_message treats as failure.
std::string new_event_id()
{
    std::string guid;
    GenerateGUID(guid);
    std::string id;
    for (char c : guid)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id.size() == 32 ? id : std::string();
}

struct Dsn {
    std::string store_url;
    std::string public_key;
};

// "scheme://key@host[:port]/project" -> "scheme://host[:port]/api/project/store/"
bool parse_dsn(const std::string& dsn, Dsn& out)
{
    const auto scheme_end = dsn.find("://");
    if (scheme_end == std::string::npos)
        return false;
    const std::string scheme = dsn.substr(0, scheme_end);
    const auto at = dsn.find('@', scheme_end + 3);
    const auto slash = dsn.find('/', scheme_end + 3);
    // An '@' after the first slash belongs to the path and does not separate a key from a host, so
    // such text is refused.
    if ((scheme != "https" && scheme != "http") || at == std::string::npos || slash == std::string::npos || at > slash)
        return false;
    const std::string project = dsn.substr(slash + 1);
    // Refuses an empty key, host or project. The project must be digits only, so "12" passes while
    // "12/" and "a12" fail.
    if (at == scheme_end + 3 || slash == at + 1 || project.empty() ||
        project.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out.public_key = dsn.substr(scheme_end + 3, at - scheme_end - 3);
    out.store_url = scheme + "://" + dsn.substr(at + 1, slash - at - 1) + "/api/" + project + "/store/";
    return true;
}

std::vector<std::string> report_files(const std::string& folder)
{
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > std::strlen(kReportSuffix) &&
                name.compare(name.size() - std::strlen(kReportSuffix), std::string::npos, kReportSuffix) == 0)
                files.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    // readdir gives no useful order. Sorting by name puts crash reports before messages, and
    // crashes of equally long time stamps oldest first.
    std::sort(files.begin(), files.end());
    return files;
}

// Returns the value of the first line that begins with the key, or an empty string when there is
// none. For "kind: crash" the prefix is 6 characters and the line ends at 11, so 5 characters,
// "crash", are returned. As the first match wins, header fields must stand before free text.
std::string field(const std::string& report, const std::string& key)
{
    const std::string prefix = key + ": ";
    for (size_t start = 0; start < report.size();) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos)
            end = report.size();
        if (report.compare(start, prefix.size(), prefix) == 0)
            return report.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return {};
}

// Turns a report file into the JSON event to upload. A crash sends the whole report, backtrace
// included, as its message; other kinds send only their message field.
std::string store_event(const std::string& report)
{
    const bool crash = field(report, "kind") == "crash";
    nlohmann::json event = {
        {"event_id", new_event_id()},
        {"platform", "native"},
        {"level", crash ? "fatal" : "info"},
        {"release", field(report, "release")},
        {"logger", crash ? std::string("crash") : field(report, "logger")},
        {"message", {{"formatted", crash ? report : field(report, "message")}}},
    };
    if (const std::string time = field(report, "time"); !time.empty())
        event["timestamp"] = std::strtoll(time.c_str(), nullptr, 10);
    // Invalid UTF-8 is replaced because the default handling throws, and an exception leaving the
    // sender thread would end the process.
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool post_report(const Dsn& dsn, const std::string& body)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string auth =
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=kavrin-crash/1.0, sentry_key=" + dsn.public_key;
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, dsn.store_url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer here, so body must outlive the transfer. The explicit size
    // below spares it from measuring the text up to a zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which do not mix well with a process of
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    long status = 0;
    // Only a 2xx answer counts as sent. Redirects are not followed by default, so a 3xx answer
    // leaves the report in place.
    const bool sent = curl_easy_perform(curl) == CURLE_OK &&
                      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200 &&
                      status < 300;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return sent;
}

} // namespace

// Uploads the waiting reports one by one and deletes each only after the server accepted it. A
// file that cannot be read or sent stays for a later call while the loop goes on, and the result
// becomes Failure. may_send is asked before each file, so a withdrawn permission stops the run
// between uploads. An empty folder gives Completion.
Results send_pending_reports(const std::string& folder, const std::string& dsn_text,
                             const std::function<bool()>& may_send)
{
    Dsn dsn;
    if (!parse_dsn(dsn_text, dsn))
        return Failure;
    Results result = Completion;
    for (const auto& file : report_files(folder)) {
        if (may_send && !may_send())
            return Failure;
        std::string report;
        std::wstring wide_path = utf8_to_wide_lossy(file);
        if (file_to_string_buffer(wide_path, report) == Completion && post_report(dsn, store_event(report)))
            ::unlink(file.c_str());
        else
            result = Failure;
    }
    return result;
}

Results start(const Options& options)
{
    std::lock_guard lock(g_mutex);
    if (g_started)
        return Failure;
    try {
        Settings::ensure_dir(utf8_to_wide_lossy(options.database_path));
    } catch (const std::exception&) {
        return Failure;
    }
    copy_into(g_folder, sizeof g_folder, options.database_path);
    copy_into(g_release, sizeof g_release, options.release);
    // backtrace() loads its unwinder on first use, which must not happen inside a handler.
    void* warm_up[4];
    backtrace(warm_up, 4);
    // Installation can fail halfway, so the restore below also undoes the handlers already in
    // place.
    if (!install_handlers()) {
        restore_handlers();
        return Failure;
    }
    g_started = true;
    // The thread gets its own copies, since options belongs to the caller and may be gone before
    // the upload ends. Without a DSN, reports are only kept on disk.
    if (!options.dsn.empty())
        g_sender = std::thread([folder = options.database_path, dsn = options.dsn, may_send = options.may_send] {
            on_thread_start();
            send_pending_reports(folder, dsn, may_send);
        });
    return Completion;
}

// Must be called on the new thread itself, because an alternate stack belongs to the thread that
// registers it. Repeated calls change nothing.
void on_thread_start()
{
    t_thread_stack.install();
}

Results stop()
{
    std::thread sender;
    {
        std::lock_guard lock(g_mutex);
        if (!g_started)
            return Failure;
        restore_handlers();
        // Leaves g_sender empty, so a later start can assign to it; assigning over a joinable
        // thread would terminate the process.
        sender.swap(g_sender);
        g_started = false;
    }
    // Joined outside the lock: a slow upload must not hold up message reports on other threads.
    if (sender.joinable())
        sender.join();
    return Completion;
}

// Writes a message report to the folder and sends nothing itself; the file waits for the next
// send_pending_reports. event_id is filled only on success and stays empty otherwise.
Results capture_message(const std::string& level, const std::string& logger, const std::string& message,
                        std::string& event_id)
{
    event_id.clear();
    std::string folder;
    std::string release;
    {
        std::lock_guard lock(g_mutex);
        if (!g_started)
            return Failure;
        // Copied under the lock, so the file work below runs without it and does not hold up start
        // or stop.
        folder = g_folder;
        release = g_release;
    }
    const std::string id = new_event_id();
    if (id.empty())
        return Failure;
    // One line per field: newlines inside the texts would start fields of their own.
    const auto one_line = [](std::string text) {
        for (char& c : text)
            if (c == '\n' || c == '\r')
                c = ' ';
        return text;
    };
    const std::string report = "kind: message\nrelease: " + release +
                               "\ntime: " + std::to_string(::time(nullptr)) + "\nlevel: " + one_line(level) +
                               "\nlogger: " + one_line(logger) + "\nmessage: " + one_line(message) + "\n";
    const std::string path = folder + "/message-" + id + kReportSuffix;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Failure;
    const bool written = ::write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    // close comes first in the test so that the descriptor is released even after a short write.
    // An incomplete file is removed, or the sender would upload it.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return Failure;
    }
    event_id = id;
    return Completion;
}

} // namespace crash_reporter
