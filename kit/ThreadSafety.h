#pragma once

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety): which mutex guards which member, checked
// at compile time. Other compilers see nothing of it. The macros carry the program's prefix:
// plug-ins include this beside OpenSSL, libpq and libnats, which may define their own.
#if defined(__clang__)
#define APP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define APP_THREAD_ANNOTATION(x)
#endif

#define APP_CAPABILITY(x) APP_THREAD_ANNOTATION(capability(x))
#define APP_SCOPED_CAPABILITY APP_THREAD_ANNOTATION(scoped_lockable)
#define APP_GUARDED_BY(x) APP_THREAD_ANNOTATION(guarded_by(x))
#define APP_REQUIRES(...) APP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define APP_ACQUIRE(...) APP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define APP_RELEASE(...) APP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define APP_NO_THREAD_SAFETY_ANALYSIS APP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kit {

// A std::mutex that the analysis knows as a capability, which libstdc++'s own does not say it
// is.
class APP_CAPABILITY("mutex") Mutex {
public:
    void lock() APP_ACQUIRE() { mutex.lock(); }
    void unlock() APP_RELEASE() { mutex.unlock(); }
    // The std::mutex itself, held, for a std::condition_variable to wait with.
    std::mutex& native() { return mutex; }

private:
    std::mutex mutex;
};

// Holds a lock for its lifetime.
template <class Lockable>
class APP_SCOPED_CAPABILITY Locked {
public:
    explicit Locked(Lockable& mutex) APP_ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    ~Locked() APP_RELEASE() { mutex.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked(Locked&&) = delete;
    Locked& operator=(Locked&&) = delete;

private:
    Lockable& mutex;
};

} // namespace kit
