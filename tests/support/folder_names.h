// What an export leaves in a folder, for the tests of both systems.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// The names in a folder, sorted, in the system's own form (UTF-8 bytes on
// Linux, UTF-16 on Windows).
inline std::vector<std::filesystem::path::string_type> names_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path::string_type> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}
