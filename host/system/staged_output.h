// A GIF the host writes itself (--optimize) goes to its destination by the
// platform's staged output (platform/platform.h), the plug-in's own: the
// destination held from the start, a staged file beside it and one rename
// into place. This is that output owned by one scope: unless committed, the
// destination is as it was once the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace platform {
struct StagedOutput;
}

namespace lumareel_host {

class OwnedStagedOutput {
public:
    // Holds `destination` and opens the staged file beside it, for a GIF
    // that messages call `what` ("the optimised GIF"). Throws HostError
    // saying why when it cannot (as the plug-in would be refused).
    OwnedStagedOutput(const std::filesystem::path& destination, std::string what);
    ~OwnedStagedOutput();
    OwnedStagedOutput(const OwnedStagedOutput&) = delete;
    OwnedStagedOutput& operator=(const OwnedStagedOutput&) = delete;

    // Appends `bytes`. Throws HostError naming a full disk as such; the
    // output is then only good for going.
    void write(std::span<const std::uint8_t> bytes);
    // Puts what was written in the destination's place in one step. Throws
    // HostError when it could not be: the destination is then as it was,
    // unless the folder alone could not be flushed after the move.
    void commit();

private:
    std::filesystem::path destination_;
    std::string what_;
    platform::StagedOutput* output_;
};

} // namespace lumareel_host
