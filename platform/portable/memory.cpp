// Global memory blocks. Every block starts with a header saying whether it is
// fixed (the handle is the address of its bytes) or movable (the handle leads
// to a growable byte vector, reached through a memory stream).
#include <cstdlib>
#include <new>

#include "platform/portable/internal.h"

namespace {

enum class BlockKind : std::uint32_t { fixed = 0x46495844, movable = 0x4D4F5645 };

// Padded to 16 bytes so a fixed block's bytes keep malloc's alignment.
struct alignas(16) BlockHeader {
    BlockKind kind;
};

BlockHeader* header_of(platform::GlobalBlock block) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - sizeof(BlockHeader));
}

} // namespace

namespace platform {

GlobalBlock global_alloc(std::uint32_t flags, std::size_t size) {
    if (portable::fault_due(portable::Fault::global_alloc))
        return nullptr;
    const bool movable = (flags & global_movable) != 0;
    const std::size_t payload = movable ? sizeof(std::vector<std::uint8_t>) : size;
    if (payload > SIZE_MAX - sizeof(BlockHeader))
        return nullptr;
    void* raw = (flags & global_zero_init) ? std::calloc(1, sizeof(BlockHeader) + payload)
                                           : std::malloc(sizeof(BlockHeader) + payload);
    if (raw == nullptr)
        return nullptr;
    auto* header = new (raw) BlockHeader{movable ? BlockKind::movable : BlockKind::fixed};
    void* bytes = header + 1;
    if (movable) {
        auto* storage = new (bytes) std::vector<std::uint8_t>();
        try {
            storage->resize(size);
        } catch (const std::bad_alloc&) {
            storage->~vector();
            std::free(raw);
            return nullptr;
        }
    }
    ++portable::live_counters().global_blocks;
    return bytes;
}

void global_free(GlobalBlock block) {
    if (block == nullptr)
        return;
    BlockHeader* header = header_of(block);
    if (header->kind == BlockKind::movable)
        static_cast<std::vector<std::uint8_t>*>(block)->~vector();
    std::free(header);
    --portable::live_counters().global_blocks;
}

} // namespace platform

namespace portable {

std::vector<std::uint8_t>& movable_block_bytes(platform::GlobalBlock block) {
    return *static_cast<std::vector<std::uint8_t>*>(block);
}

} // namespace portable
