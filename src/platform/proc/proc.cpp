/*
 * Keeps process-wide state (cached pid, fork count, thread and process names, and lists of at-fork
 * callbacks, after-fork hooks, child-exit finalizers and exit hooks), each list guarded by its own
 * pthread mutex. A static Init installs atfork_prepare/parent/child with pthread_atfork and
 * run_exit_hooks with atexit. Every fork bumps g_generation in the child, and per-thread or
 * per-file caches (thread_id, stat_fd) compare against it to refresh themselves. The fork helper
 * snapshots the after-fork hooks before ::fork, runs them in the child after clearing inherited
 * finalizers, and exit_child runs finalizers then leaves with _exit so exit hooks are skipped.
 */
#include "platform/proc/proc.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::proc {
namespace {

// Plain pthread mutexes: unlike std::mutex they can be reinitialised in a forked child.
struct Mutex {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
    // Initialises over the old state without destroying it, which leaves the mutex unlocked
    // whatever the parent held.
    void reinit() { pthread_mutex_init(&m, nullptr); }
};

struct Guard {
    Mutex& m;
    explicit Guard(Mutex& mm) : m(mm) { m.lock(); }
    ~Guard() { m.unlock(); }
};

// Zero until Init runs; pid() then falls back to ::getpid().
std::atomic<pid_t> g_pid{0};
std::atomic<std::uint64_t> g_generation{0};
std::atomic<int> g_thread_counter{0};
Mutex g_name_mutex;
// Leaked on purpose: exit hooks and finalizers may log after static destructors ran.
std::string& process_name_slot() {
    // Every list and name below is heap-allocated and never freed, for the same reason.
    static auto* name = new std::string("MainProcess");
    return *name;
}

struct AtFork {
    std::function<void()> prepare, parent, child;
};
Mutex g_atfork_mutex;
std::vector<AtFork>& atfork_list() {
    static auto* list = new std::vector<AtFork>;  // never destroyed: forks may come late
    return *list;
}

struct AfterFork {
    HookKey key;
    void* object;
    std::function<void(void*)> hook;
    std::function<void(void*)> in_parent;
};
Mutex g_after_mutex;
HookKey g_next_key = 1;
std::vector<AfterFork>& after_list() {
    static auto* list = new std::vector<AfterFork>;
    return *list;
}

struct Finalizer {
    void* object;
    std::function<void()> callback;
    int priority;
    std::uint64_t seq;
};
Mutex g_final_mutex;
std::uint64_t g_final_seq = 0;
std::vector<Finalizer>& final_list() {
    static auto* list = new std::vector<Finalizer>;
    return *list;
}

Mutex g_exit_mutex;
std::vector<std::function<void()>>& exit_list() {
    static auto* list = new std::vector<std::function<void()>>;
    return *list;
}

// Writes straight to the C library's stderr, so a failing hook is reported even when the io
// layer's streams are replaced or gone.
void report(const char* what, const std::exception_ptr& ep) {
    std::string text;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "unknown exception";
    }
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::fflush(stderr);
}

void atfork_prepare() {
    // Held from prepare until atfork_parent unlocks it in the parent; the child reinitialises it
    // instead, so registrations cannot change mid-fork.
    g_atfork_mutex.lock();
    auto& list = atfork_list();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->prepare) it->prepare();
}

void atfork_parent() {
    for (auto& a : atfork_list())
        if (a.parent) a.parent();
    g_atfork_mutex.unlock();
}

// Runs in the only thread the child has, so any mutex another parent thread held is reinitialised
// before the child callbacks can lock it; the thread counter restarts so child threads are
// numbered from Thread-1.
void atfork_child() {
    g_pid.store(::getpid());
    g_generation.fetch_add(1);
    g_thread_counter.store(0);
    // Another thread of the parent may have held any of these at the fork.
    g_name_mutex.reinit();
    g_after_mutex.reinit();
    g_final_mutex.reinit();
    g_exit_mutex.reinit();
    g_atfork_mutex.reinit();
    g_atfork_mutex.lock();
    for (auto& a : atfork_list())
        if (a.child) a.child();
    g_atfork_mutex.unlock();
}

void run_exit_hooks();

struct Init {
    Init() {
        g_pid.store(::getpid());
        pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
        std::atexit(run_exit_hooks);
    }
};
const Init g_init;

// Runs in the original process as well as in children that exit normally.
void run_exit_hooks() {
    // A child that leaves by a normal exit still runs its finalizers, before the exit hooks
    // (which may close what the finalizers still write to).
    run_finalizers();
    for (;;) {
        std::function<void()> hook;
        {
            // One hook is popped under the lock and run outside it, so a hook may register further
            // hooks, which then also run, newest first.
            Guard g(g_exit_mutex);
            auto& list = exit_list();
            if (list.empty()) return;
            hook = std::move(list.back());
            list.pop_back();
        }
        try {
            hook();
        } catch (...) {
            report("Error in exit hook", std::current_exception());
        }
    }
}

// Live thread count from /proc/self/stat (field 20, after the parenthesised command name).
// The file stays open and is re-read in place; a forked child opens its own (the inherited
// descriptor shows the parent).
std::atomic<int> g_stat_fd{-1};
std::atomic<std::uint64_t> g_stat_generation{UINT64_MAX};

int stat_fd() {
    const std::uint64_t gen = g_generation.load(std::memory_order_acquire);
    // The stored generation starts at UINT64_MAX, so the first call opens the file; a failed open
    // stores -1 for this generation, and read_thread_count then answers 1 until the next fork.
    if (g_stat_generation.load(std::memory_order_acquire) == gen) return g_stat_fd.load(std::memory_order_acquire);
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const int old = g_stat_fd.exchange(fd);
    if (old >= 0) ::close(old);
    g_stat_generation.store(gen, std::memory_order_release);
    return fd;
}

int read_thread_count() {
    const int fd = stat_fd();
    if (fd < 0) return 1;
    char buf[1024];
    ssize_t n;
    do {
        // pread at offset 0 re-reads the live contents on the same descriptor without seeking.
        n = ::pread(fd, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 1;
    buf[n] = '\0';
    // The last ')' is used because the command name itself may contain ')' or spaces.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 1;
    ++p;
    // Fields after the name start at number 3 (state); num_threads is number 20.
    for (int skip = 0; skip < 17 && *p; ++skip) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    // After skipping fields 3 to 19 (17 of them), p points at field 20; an unparsable or
    // non-positive value yields 1.
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    return (end == p || v < 1) ? 1 : static_cast<int>(v);
}

}  // namespace

pid_t pid() {
    pid_t p = g_pid.load(std::memory_order_relaxed);
    return p ? p : ::getpid();
}

std::uint64_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

std::int64_t thread_id() {
    // The kernel tid is cached per thread and re-read once the fork generation changes, since the
    // thread that forked has a new tid in the child.
    thread_local std::uint64_t generation = UINT64_MAX;
    thread_local std::int64_t tid = 0;
    const auto gen = fork_generation();
    if (generation != gen) {
        tid = ::gettid();
        generation = gen;
    }
    return tid;
}

namespace {
// Plain storage: a thread-local with a destructor would be gone before the exit hooks run.
constexpr std::size_t kNameMax = 64;
thread_local char t_thread_name[kNameMax];
thread_local std::size_t t_thread_name_len = 0;
thread_local bool t_thread_named = false;

void store_thread_name(std::string_view name) {
    // Names longer than 64 bytes are cut to their first 64 bytes.
    t_thread_name_len = std::min(name.size(), kNameMax);
    std::memcpy(t_thread_name, name.data(), t_thread_name_len);
    t_thread_named = true;
}
}  // namespace

std::string thread_name() {
    if (!t_thread_named) {
        // Not stored, so it is re-checked on each call: in a child, the forking thread's tid
        // equals the new pid and it reads as MainThread unless already named.
        if (thread_id() == pid()) return "MainThread";
        store_thread_name("Thread-" + std::to_string(g_thread_counter.fetch_add(1) + 1));
    }
    return std::string(t_thread_name, t_thread_name_len);
}

void set_thread_name(std::string name) { store_thread_name(name); }

std::string process_name() {
    Guard g(g_name_mutex);
    return process_name_slot();
}

void set_process_name(std::string name) {
    Guard g(g_name_mutex);
    process_name_slot() = std::move(name);
}

std::string hostname() {
    char buf[HOST_NAME_MAX + 1];
    if (::gethostname(buf, sizeof buf) != 0)
        throw OSError(std::string("cannot read the host name: ") + std::strerror(errno));
    // gethostname need not terminate a truncated name; the last byte is forced to zero.
    buf[HOST_NAME_MAX] = '\0';
    return buf;
}

std::string login_name() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    struct passwd pwd {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // Any error from getpwuid_r, or no entry for the uid, ends in KeyError.
    const int rc = ::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) {
        throw KeyError("getpwuid(): uid not found: " + std::to_string(::getuid()));
    }
    return pwd.pw_name;
}

int thread_count() {
    // Stays true until the process starts its first thread.
    if (__libc_single_threaded) return 1;
    return read_thread_count();
}

const std::string& null_device() {
    static const auto* path = new std::string("/dev/null");
    return *path;
}

void register_at_fork(std::function<void()> prepare, std::function<void()> parent,
                      std::function<void()> child) {
    Guard g(g_atfork_mutex);
    atfork_list().push_back({std::move(prepare), std::move(parent), std::move(child)});
}

HookKey register_after_fork(void* object, std::function<void(void*)> hook,
                            std::function<void(void*)> in_parent) {
    Guard g(g_after_mutex);
    // Keys start at 1 and only grow, so a key is never handed out twice within a process.
    HookKey key = g_next_key++;
    after_list().push_back({key, object, std::move(hook), std::move(in_parent)});
    return key;
}

std::vector<std::pair<HookKey, void*>> after_fork_registry() {
    Guard g(g_after_mutex);
    std::vector<std::pair<HookKey, void*>> out;
    out.reserve(after_list().size());
    for (auto& a : after_list()) out.emplace_back(a.key, a.object);
    return out;
}

bool remove_after_fork(HookKey key) {
    Guard g(g_after_mutex);
    auto& list = after_list();
    // Keys are unique, so the first match is the only one.
    auto it = std::find_if(list.begin(), list.end(), [&](const AfterFork& a) { return a.key == key; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

void register_finalizer(void* object, std::function<void()> callback, int exitpriority) {
    Guard g(g_final_mutex);
    final_list().push_back({object, std::move(callback), exitpriority, g_final_seq++});
}

void cancel_finalizers(void* object) {
    Guard g(g_final_mutex);
    auto& list = final_list();
    // Removes every finalizer registered for the object, not just one.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Finalizer& f) { return f.object == object; }),
               list.end());
}

void run_finalizers() {
    std::vector<Finalizer> pending;
    {
        Guard g(g_final_mutex);
        // The list is taken whole under the lock and run without it; finalizers registered while
        // these run stay pending for a later call.
        pending.swap(final_list());
    }
    // Higher priority first, then newest first; e.g. A(priority 0, seq 0), B(5, 1), C(0, 2) run as
    // B, C, A.
    std::sort(pending.begin(), pending.end(), [](const Finalizer& a, const Finalizer& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.seq > b.seq;
    });
    for (auto& f : pending) {
        try {
            f.callback();
        } catch (...) {
            report("Error in child-exit finalizer", std::current_exception());
        }
    }
}

pid_t fork() {
    // Without this, bytes buffered in the parent's FILEs would be written twice, once by each
    // process.
    std::fflush(nullptr);  // what the C library buffered belongs to the parent alone
    // The registrations as they stand at the fork: the child runs exactly these.
    std::vector<AfterFork> hooks;
    {
        Guard g(g_after_mutex);
        // Copied under the lock before the fork, so the child runs the hooks without taking
        // g_after_mutex and registrations made afterwards do not apply.
        hooks = after_list();
    }
    pid_t child = ::fork();
    if (child < 0) throw OSError(std::string("fork failed: ") + std::strerror(errno));
    if (child > 0) {
        for (auto& h : hooks) {
            if (!h.in_parent) continue;
            try {
                h.in_parent(h.object);
            } catch (...) {
                report("Error in after-fork hook", std::current_exception());
            }
        }
        return child;
    }
    // The child's exit work is its own: finalizers inherited from the parent do not apply.
    {
        // Safe to lock: atfork_child already reinitialised this mutex.
        Guard g(g_final_mutex);
        final_list().clear();
    }
    for (auto& h : hooks) {
        try {
            h.hook(h.object);
        } catch (...) {
            report("Error in after-fork hook", std::current_exception());
        }
    }
    return 0;
}

pid_t fork(const std::function<int()>& fn) {
    pid_t child = fork();
    if (child != 0) return child;
    // Stays 1 when fn throws.
    int code = 1;
    try {
        code = fn();
    } catch (...) {
        report("Error in child process", std::current_exception());
        code = 1;
    }
    exit_child(code);
}

void exit_child(int code) {
    run_finalizers();
    std::fflush(nullptr);
    ::_exit(code);
}

int wait_child(pid_t child) {
    int status = 0;
    // Retries on EINTR; any other waitpid error is thrown.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw OSError(std::string("waitpid failed: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // E.g. a child killed by signal 9 gives 137; any other status gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void register_exit_hook(std::function<void()> hook) {
    Guard g(g_exit_mutex);
    exit_list().push_back(std::move(hook));
}

}  // namespace platform::proc
