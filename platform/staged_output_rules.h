// The rules of a staged output's life, alike in both backends: a failed
// write fails every later write and the commit, and nothing is written or
// committed once it is committed; an output that is not a file on a disk (a
// pipe, a terminal, a device) is written straight through the handle held,
// and committed by closing it; an output closed before its commit throws
// its staged file away. Each backend's StagedOutput has the flags
// `committed`, `write_failed` and `direct`, and `held`, the destination's
// handle, whose close() says whether it closed cleanly; the steps between
// are its system's. Shared by the backends only.
#pragma once

#include <cstddef>

namespace platform_common {

// write_staged_output: `write` writes the bytes, to the staged file or
// straight through `held`, and says whether they all went.
template <class Output, class Write>
bool write_staged(Output& out, std::size_t size, Write&& write) {
    if (out.write_failed || out.committed)
        return false;
    if (size > 0 && !write())
        out.write_failed = true;
    return !out.write_failed;
}

// commit_staged_output: `replace` puts the staged file in the destination's
// place, or discards it and says it could not.
template <class Output, class Replace>
bool commit_staged(Output& out, Replace&& replace) {
    if (out.committed || out.write_failed)
        return false;
    if (out.direct) {
        out.committed = true;
        return out.held.close();
    }
    return replace();
}

// close_staged_output: `discard` removes what the output made and did not
// commit, and says whether all of it went.
template <class Output, class Discard>
bool close_staged(Output* output, Discard&& discard) {
    if (output == nullptr)
        return true;
    const bool clean = output->committed || discard(*output);
    const bool closed = output->held.close();
    delete output;
    return clean && closed;
}

} // namespace platform_common
