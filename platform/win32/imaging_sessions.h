// What the GDI+ sessions of the Windows backend hold, for the Windows tests:
// an export's session, held from before its first frame to after its last
// lane is joined, and the frames' own sessions inside it.
#pragma once

namespace win32 {

struct ImagingSessionCounts {
    long export_sessions;        // begun by begin_export_imaging and not yet ended
    long frame_sessions;         // started by imaging_startup and not yet shut down
    long most_frame_sessions;    // the most frame sessions at once since the last reset
    long frame_sessions_started; // since the last reset
    // Frame sessions started, or shut down, since the last reset while no
    // export's session held GDI+: each such start or shutdown may have
    // started or torn down GDI+ itself.
    long unheld_starts;
    long unheld_shutdowns;
};
ImagingSessionCounts imaging_session_counts();
// Starts the counts since the last reset afresh (the sessions held now stay).
void reset_imaging_session_counts();

} // namespace win32
