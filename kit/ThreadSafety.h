#pragma once

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety): which mutex guards which member, checked
// at compile time. Other compilers see nothing of it.
#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex that the analysis knows as a capability, which libstdc++'s own does not say it
// is.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }
    // The std::mutex itself, held, for a std::condition_variable to wait with.
    std::mutex& native() { return mutex; }

private:
    std::mutex mutex;
};

// Holds a lock for its lifetime.
template <class Lockable>
class SCOPED_CAPABILITY Locked {
public:
    explicit Locked(Lockable& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    ~Locked() RELEASE() { mutex.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked(Locked&&) = delete;
    Locked& operator=(Locked&&) = delete;

private:
    Lockable& mutex;
};
