// Lock annotations for clang's thread-safety analysis (-Wthread-safety; `make tsa` builds with
// it as errors). They state which mutex guards a member and which lock a function needs, takes
// or gives back; under other compilers they expand to nothing. See common/mutex.hpp for the
// annotated mutexes and locks that the analysis understands.
#pragma once

#if defined(__clang__)
#define ZUB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZUB_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are a capability (a mutex) named `x` in messages.
#define CAPABILITY(x) ZUB_THREAD_ANNOTATION(capability(x))
// On a class: an RAII lock that holds a capability for its lifetime.
#define SCOPED_CAPABILITY ZUB_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only while holding `x`.
#define GUARDED_BY(x) ZUB_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only while holding `x`.
#define PT_GUARDED_BY(x) ZUB_THREAD_ANNOTATION(pt_guarded_by(x))
// On a mutex member: the order in which the mutexes are taken.
#define ACQUIRED_BEFORE(...) ZUB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZUB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the capabilities (exclusively / shared).
#define REQUIRES(...) ZUB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZUB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the capabilities and returns holding them.
#define ACQUIRE(...) ZUB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZUB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it gives back capabilities the caller held.
#define RELEASE(...) ZUB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZUB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZUB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it tries to take the capability; the first argument is the success result.
#define TRY_ACQUIRE(...) ZUB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZUB_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the capabilities (it takes them itself).
#define EXCLUDES(...) ZUB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks at run time that the capability is held.
#define ASSERT_CAPABILITY(x) ZUB_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) ZUB_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis skips its body (for the few places it cannot follow).
#define NO_THREAD_SAFETY_ANALYSIS ZUB_THREAD_ANNOTATION(no_thread_safety_analysis)
