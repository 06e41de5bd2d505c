// What the block walker (gif/block_walker.h) finds in a source, block by
// block up to the trailer, for the walker's test and its fuzz target.
#pragma once

#include <optional>
#include <vector>

#include "gif/block_walker.h"

namespace lumareel_test {

struct Walk {
    std::optional<gif::Header> header;
    std::vector<gif::Block> blocks; // the trailer last when the walk got there
    bool reached_trailer = false;   // every block read up to and with the trailer
};

inline Walk walk(gif::ByteSource& source) {
    Walk result;
    gif::BlockWalker walker(source);
    result.header = walker.read_header();
    if (!result.header)
        return result;
    while (const std::optional<gif::Block> block = walker.next_block()) {
        result.blocks.push_back(*block);
        if (block->kind == gif::Block::Kind::end) {
            result.reached_trailer = true;
            break;
        }
    }
    return result;
}

} // namespace lumareel_test
