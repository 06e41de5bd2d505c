// The system's library loader, as PluginLibrary uses it. Each system has its
// own file: linux/library_loader.cpp (dlopen) and win32/library_loader.cpp
// (LoadLibraryW).
#pragma once

#include <filesystem>
#include <string>

namespace lumareel_host {

namespace library_loader {

// Loads the library at `path`; null, with the loader's reason in `error`,
// when it cannot.
void* open_library(const std::filesystem::path& path, std::string& error);
// The address of the export `name`, or null.
void* find_symbol(void* handle, const char* name);
// The address at which the library is loaded, from its handle or from the
// address of one of its symbols, whichever the system goes by.
void* module_base(void* handle, void* symbol);
// Unloads the library; false when the loader reports a failure.
bool close_library(void* handle);
// The file of the running program, or an empty path when the system does
// not say.
std::filesystem::path running_program_file();

} // namespace library_loader

} // namespace lumareel_host
