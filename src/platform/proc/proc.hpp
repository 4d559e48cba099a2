// Process services: identity of the process and its threads, spawning children with the
// project's fork helper (which runs the registered after-fork hooks in the child), child-exit
// finalizers, exit hooks and the lock-safety hooks every fork runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::proc {

// ---- identity -------------------------------------------------------------------------

// Process id of the calling process; cached and refreshed in every forked child.
pid_t pid();

// Kernel thread id of the calling thread.
std::int64_t thread_id();

// "MainThread" for the process's main thread, the name given with set_thread_name, else
// "Thread-N" (N counted per process on first use).
// (At most 64 bytes of a name are kept.)
std::string thread_name();
void set_thread_name(std::string name);

// "MainProcess" unless set_process_name changed it. A forked child keeps the name it
// inherited from its parent (its pid already tells it apart in every log line).
std::string process_name();
void set_process_name(std::string name);

// Host name as the operating system reports it now (not cached). Throws platform::OSError.
std::string hostname();

// Login name of the user running the process: the first non-empty one of the environment
// variables LOGNAME, USER, LNAME and USERNAME, else the password database's name for the real
// user id. Throws platform::KeyError when there is none.
std::string login_name();

// Number of live threads of this process. Cheap while the process never started a second
// thread; otherwise read from the kernel's per-process status on each call.
int thread_count();

// Path of the null device.
const std::string& null_device();

// Number of forks this process has gone through (0 in the original process); lets caches
// keyed on the process notice that they were copied into a child.
std::uint64_t fork_generation();

// ---- lock safety across fork ----------------------------------------------------------

// Callbacks run around every fork() of the process, also forks that do not go through
// the fork helper below: `prepare` in the parent before the fork (reverse order of
// registration), `parent` in the parent after it, `child` in the child (both in order of
// registration). Used to reinitialise locks another thread may have held at the fork.
// Any callback may be empty. Registrations live as long as the process.
void register_at_fork(std::function<void()> prepare, std::function<void()> parent,
                      std::function<void()> child);

// ---- after-fork hooks (run only by the fork helper) -----------------------------------

using HookKey = std::uint64_t;

// Registers `hook(object)` to run in every child created by platform::proc::fork() from now
// on, in order of registration, right after the fork and before the child's own work;
// `in_parent(object)`, when given, runs in the parent once that fork has succeeded.
// `object` identifies the registration; the registrant must remove it (by key) before the
// object dies.
HookKey register_after_fork(void* object, std::function<void(void*)> hook,
                            std::function<void(void*)> in_parent = {});

// (key, object) of every registration, in registration order.
std::vector<std::pair<HookKey, void*>> after_fork_registry();

// Removes one registration; unknown keys are ignored. Returns whether one was removed.
bool remove_after_fork(HookKey key);

// ---- child-exit finalizers ------------------------------------------------------------

// Registers `callback` to run once when this child leaves through exit_child() or the
// run-function form of fork(), or exits normally (then before the exit hooks). Finalizers
// run in decreasing `exitpriority`; of equal priority, the later registered runs first. A
// failing finalizer is reported on standard error and the others still run.
void register_finalizer(void* object, std::function<void()> callback, int exitpriority);

// Drops the pending finalizers registered for `object` (it is going away).
void cancel_finalizers(void* object);

// Runs every pending finalizer (see above) and forgets them.
void run_finalizers();

// ---- spawning -------------------------------------------------------------------------

// fork(): in the child, runs the after-fork hooks (a failing hook is reported on standard
// error and the others still run) and returns 0; in the parent returns the child's pid.
// Throws platform::OSError when the fork fails.
pid_t fork();

// Forks and runs `fn` in the child, then leaves the child through exit_child with fn's
// result (1 and a message on standard error when fn throws). Returns the child's pid.
pid_t fork(const std::function<int()>& fn);

// The child-exit path: runs the finalizers, flushes standard output and error, and ends
// the process with `code` without running exit hooks or static destructors.
[[noreturn]] void exit_child(int code);

// Waits for a child and returns its exit status as a shell would (128+signal when killed).
int wait_child(pid_t child);

// ---- exit hooks -----------------------------------------------------------------------

// Registers `hook` to run once at normal process exit (std::exit or return from main),
// last registered first. A failing hook is reported on standard error.
void register_exit_hook(std::function<void()> hook);

}  // namespace platform::proc
