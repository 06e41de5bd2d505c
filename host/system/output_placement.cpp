#include "host/system/output_placement.h"

#include <atomic>

#include "host/system/forced_stop_removal.h"

namespace lumareel_host {

namespace {

enum State : int { staged, moving, moved };
std::atomic<int> state{staged};
static_assert(std::atomic<int>::is_always_lock_free, "read by stop handlers");

} // namespace

namespace output_placement {

void reset() {
    state.store(staged);
}

void forget_staged() {
    int expected = moving;
    state.compare_exchange_strong(expected, staged);
}

bool gif_in_place(bool known, bool removed, bool missing) {
    const int now = state.load();
    if (now == moved)
        return true;
    return known && !removed && missing && now == moving;
}

} // namespace output_placement

void note_output_moving() {
    state.store(moving);
}

void note_output_moved() {
    state.store(moved);
}

} // namespace lumareel_host
