/*
 * One atomic flag qualifies the caller's finding: a replaced destination counts as the new GIF
 * only after note_may_move, until reset withdraws that.
 */
#include "host/system/output_placement.h"

#include <atomic>

namespace lumareel_host {

namespace {

std::atomic<bool> may_move{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by stop handlers");

} // namespace

namespace output_placement {

void reset() {
    may_move.store(false);
}

void note_may_move() {
    may_move.store(true);
}

bool gif_in_place(bool replaced) {
    return replaced && may_move.load();
}

} // namespace output_placement

} // namespace lumareel_host
