// Files compiled into the program (the admin console), found by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace brindlow::api {

struct EmbeddedFile {
  const char* name;  // "adminui/" and the file's name
  const char* data;
  size_t size;
};

// The generated table (cmake/EmbedFiles.cmake).
extern const EmbeddedFile kAdminUIFiles[];
extern const size_t kAdminUIFileCount;

// The contents of the embedded file called name ("adminui/index.html"), or
// nothing when the tree holds no such file.
inline std::optional<std::string_view> FindEmbeddedFile(std::string_view name) {
  for (size_t i = 0; i < kAdminUIFileCount; ++i) {
    if (name == kAdminUIFiles[i].name) return std::string_view(kAdminUIFiles[i].data, kAdminUIFiles[i].size);
  }
  return std::nullopt;
}

}  // namespace brindlow::api
