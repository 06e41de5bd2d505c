// Sleep and the debugger output.
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/internal.h"

namespace portable {
namespace {

struct DebugOutput {
    std::mutex mutex;
    DebugListener listener;
};

DebugOutput& debug_state() {
    static DebugOutput instance;
    return instance;
}

} // namespace

void set_debug_listener(DebugListener listener) {
    std::lock_guard lock(debug_state().mutex);
    debug_state().listener = std::move(listener);
}

} // namespace portable

namespace platform {

void sleep_ms(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Sleeps here end when asked (within the kernel's timer slack, 50 us by
// default), so a sleeper holds nothing.
struct PreciseSleeper {};

PreciseSleeper* create_precise_sleeper() {
    static PreciseSleeper shared;
    return &shared;
}

void destroy_precise_sleeper(PreciseSleeper* /*sleeper*/) {}

void precise_sleep_ms(PreciseSleeper* /*sleeper*/, std::uint32_t milliseconds) {
    sleep_ms(milliseconds);
}

void debug_output(const char16_t* text) {
    if (text == nullptr)
        return;
    std::lock_guard lock(portable::debug_state().mutex);
    if (portable::debug_state().listener)
        portable::debug_state().listener(std::u16string_view(text));
}

} // namespace platform
