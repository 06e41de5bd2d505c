// What the host's signal and console handlers say, in both systems. Each
// system prints a message on a line of its own (its say_on_own_line), with
// its own line break before and after it: a handler may run while the
// progress bar's line is open, and leaves that line as it is.
#pragma once

namespace lumareel_host::handler_messages {

inline constexpr char stopping[] = "lumareel-host: stopping after the current frame; once more to stop at once";
inline constexpr char stopped_gif_in_place[] = "lumareel-host: stopped at once; the GIF was already in place";
inline constexpr char stopped_output_left[] = "lumareel-host: stopped at once; the output was left as it was";

} // namespace lumareel_host::handler_messages
