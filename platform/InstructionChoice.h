#pragma once
// A choice between a processor's special instructions and portable code that
// gives the same results: made on first use from whether the processor has
// them, and settable, so that tests can compare both ways. Has is asked at
// most once per Use before the choice is made, and by every Set. Thread-safe
// to read; Set is meant for start-up and tests, not while other threads run
// the code it chooses for.

#include <atomic>

namespace rtl {

class TInstructionChoice {
public:
    using THas = bool (*)();
    constexpr explicit TInstructionChoice(THas Has) noexcept : Has_(Has) {}

    // Whether the instructions are used.
    bool Use() noexcept {
        int use = State_.load(std::memory_order_relaxed);
        if (use < 0) {
            use = Has_() ? 1 : 0;
            State_.store(use, std::memory_order_relaxed);
        }
        return use == 1;
    }
    // Uses the instructions (where the processor has them) or not; returns
    // the setting before.
    bool Set(bool Use_) noexcept {
        const bool before = Use();
        State_.store(Use_ && Has_() ? 1 : 0, std::memory_order_relaxed);
        return before;
    }

private:
    THas Has_;
    std::atomic<int> State_{-1};  // -1: not chosen yet
};

}  // namespace rtl
