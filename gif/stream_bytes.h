// The block walker's bytes from a std::istream, in a file of its own: a
// program that walks only bytes in memory (the Windows plug-in) then links
// none of the stream library.
#pragma once

#include <istream>

#include "gif/block_walker.h"

namespace gif {

// The bytes of a stream opened in binary mode, from where it stands.
class StreamBytes final : public ByteSource {
public:
    explicit StreamBytes(std::istream& in) : in_(in) {}
    bool take(std::uint8_t* to, std::size_t count) override;
    bool at_end() override;

private:
    std::istream& in_;
};

} // namespace gif
