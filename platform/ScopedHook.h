#pragma once
// The process-wide hooks that tests replace (the tick source, the memory
// status, the user locale, the volume part-size override, the password
// verify delay, the data-manager factory, the notifier and the BLOB store
// factory) are each set by a function that installs a value and returns the
// one before. ScopedHook installs a value for a scope and puts the one
// before back when the scope ends, also when a test fails half-way:
//   rtl::ScopedHook<&rtl::SetTickSource> clock(&FakeTicks);
// Guards of one hook nest; they must end in reverse order, as scopes do.

#include <type_traits>

namespace rtl {

template <typename Setter>
struct ScopedHookValue;
template <typename T>
struct ScopedHookValue<T (*)(T)> {
    using type = T;
};
template <typename T>
struct ScopedHookValue<T (*)(T) noexcept> {
    using type = T;
};

template <auto Setter>
class ScopedHook {
public:
    using Value = typename ScopedHookValue<decltype(Setter)>::type;

    explicit ScopedHook(Value value) : previous_(Setter(value)) {}
    ~ScopedHook() { Setter(previous_); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

    // The value that comes back at the end of the scope.
    Value Previous() const { return previous_; }

private:
    Value previous_;
};

}  // namespace rtl
