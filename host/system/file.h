// Files the host opens itself, named in UTF-8 like all its text. Each
// system has its own file: posix/file.cpp, where a name is the bytes the C
// library takes as they are, and win32/file.cpp, which opens files through
// their UTF-16 names (the C run-time's narrow functions would read the bytes
// in the ANSI code page) and keeps temporary files in the user's temporary
// folder.
#pragma once

#include <filesystem>
#include <string>

#include "host/system/unique_file.h"

// The file `utf8_path` opened for reading in binary mode; empty, with errno
// saying why, when it cannot be opened.
UniqueFile open_for_reading(const std::string& utf8_path);
// The file `utf8_path` opened for writing in binary mode, created or
// emptied; empty, with errno saying why, when it cannot be opened.
UniqueFile open_for_writing(const std::string& utf8_path);

// A new, empty temporary file open for reading and writing in binary mode,
// which the system deletes once it is closed or the host ends. Throws
// HostError saying why when there can be none.
UniqueFile open_temporary_file();

// A new, empty file in the temporary folder that other programs can open
// by its name, open for reading and writing in binary mode. The caller
// removes it. Throws HostError saying why when there can be none.
struct NamedTemporaryFile {
    UniqueFile file;
    std::filesystem::path path;
};
NamedTemporaryFile create_named_temporary_file();
