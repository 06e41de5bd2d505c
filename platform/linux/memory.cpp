// Global memory blocks. Every block starts with a header saying whether it is
// fixed (the handle is the address of its bytes) or movable (the handle leads
// to a growable byte vector, reached through a memory stream).
//
// Large fixed blocks are kept for reuse when freed: an export asks for a
// frame-sized block for every frame, and fresh memory from the system would
// cost a page fault and a zero-filled page for every 4 KiB of it each time.
// The first touch of a large block is cheaper still on large pages, which
// the system is asked for (below).
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/linux/internal.h"

namespace {

enum class BlockKind : std::uint32_t { fixed = 0x46495844, movable = 0x4D4F5645 };

// Padded to 16 bytes so a fixed block's bytes keep malloc's alignment.
struct alignas(16) BlockHeader {
    BlockKind kind;
    std::size_t capacity; // bytes after the header
};

// Freed fixed blocks of at least a megabyte, a few of them, for reuse by a
// request of at least half their size (so a small request does not hold a
// large block).
class BlockCache {
public:
    static constexpr std::size_t min_size = std::size_t{1} << 20;

    // A kept block of `size` bytes or somewhat more, or nullptr.
    BlockHeader* take(std::size_t size) {
        if (size < min_size)
            return nullptr;
        const std::lock_guard lock(mutex_);
        for (BlockHeader*& kept : blocks_) {
            if (kept != nullptr && kept->capacity >= size && kept->capacity / 2 <= size) {
                BlockHeader* block = kept;
                kept = nullptr;
                return block;
            }
        }
        return nullptr;
    }

    // Keeps `block`, or returns false when it is too small or there is no room.
    bool keep(BlockHeader* block) {
        if (block->capacity < min_size)
            return false;
        const std::lock_guard lock(mutex_);
        for (BlockHeader*& kept : blocks_) {
            if (kept == nullptr) {
                kept = block;
                return true;
            }
        }
        return false;
    }

private:
    std::mutex mutex_;
    BlockHeader* blocks_[4] = {};
};

BlockCache& block_cache() {
    static BlockCache cache;
    return cache;
}

// The system's large page (transparent huge pages on x86-64).
constexpr std::uintptr_t large_page_bytes = std::uintptr_t{2} << 20;

// Asks the system to back the whole large pages inside a fixed block with
// large pages; a block that holds none (one of 1080p's index blocks, 2 MB)
// is left as it is. Only a hint: where the system has no large pages to
// give, ordinary ones work the same. A 4K export's index blocks (8.3 MB,
// one a lane and the one being quantised into) are touched first by the
// export itself, a 4 KiB page fault each on ordinary pages, at some 1.3 us
// a fault on this machine's fresh memory (64 MB first touched at 3 GB/s,
// on large pages at 35): on eight cores 28,500 faults in a 30-frame
// export, 16,000 with the hint, and the first frame's quantisation, which
// faults in its block, 4.5 ms against 2.3.
void hint_large_pages(void* bytes, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes);
    const std::uintptr_t first = (start + large_page_bytes - 1) & ~(large_page_bytes - 1);
    const std::uintptr_t end = (start + size) & ~(large_page_bytes - 1);
    // Fails only for a range that is not mapped, which a block is.
    if (end > first)
        static_cast<void>(::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE));
}

BlockHeader* header_of(platform::GlobalBlock block) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - sizeof(BlockHeader));
}

} // namespace

namespace platform {

GlobalBlock global_alloc(std::uint32_t flags, std::size_t size) {
    if (portable::fault_due(portable::Fault::global_alloc))
        return nullptr;
    const bool movable = (flags & global_movable) != 0;
    const bool zero = (flags & global_zero_init) != 0;
    const std::size_t payload = movable ? sizeof(std::vector<std::uint8_t>) : size;
    if (payload > SIZE_MAX - sizeof(BlockHeader))
        return nullptr;
    BlockHeader* header = movable ? nullptr : block_cache().take(size);
    if (header != nullptr) {
        if (zero)
            std::memset(header + 1, 0, size);
    } else {
        void* raw = zero ? std::calloc(1, sizeof(BlockHeader) + payload) : std::malloc(sizeof(BlockHeader) + payload);
        if (raw == nullptr)
            return nullptr;
        header = new (raw) BlockHeader{movable ? BlockKind::movable : BlockKind::fixed, payload};
        if (!movable)
            hint_large_pages(header + 1, size);
    }
    void* bytes = header + 1;
    if (movable) {
        auto* storage = new (bytes) std::vector<std::uint8_t>();
        try {
            storage->resize(size);
        } catch (const std::bad_alloc&) {
            storage->~vector();
            std::free(header);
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
    if (header->kind == BlockKind::movable || !block_cache().keep(header))
        std::free(header);
    --portable::live_counters().global_blocks;
}

} // namespace platform

namespace portable {

std::vector<std::uint8_t>& movable_block_bytes(platform::GlobalBlock block) {
    return *static_cast<std::vector<std::uint8_t>*>(block);
}

} // namespace portable
