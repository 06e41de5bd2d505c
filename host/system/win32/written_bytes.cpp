#include "host/system/written_bytes.h"

namespace lumareel_host {

// The Windows host exports the built-in animation and raw frames, whose
// size the user chose; it does not look for the plug-in's staged file.
WrittenBytes::WrittenBytes(std::filesystem::path path) : path_(std::move(path)) {}

WrittenBytes::~WrittenBytes() = default;

std::optional<std::uint64_t> WrittenBytes::now() {
    return std::nullopt;
}

} // namespace lumareel_host
