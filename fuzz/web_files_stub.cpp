// The fuzz build has no web UI table (the targets that serve files bring a small one of their
// own); the sources of the fuzz targets are compiled as one unit, so every target links this.
#include <span>

#include "http/web_assets.hpp"

namespace zub::http {
std::span<const EmbeddedFile> embedded_web_files() { return {}; }
}  // namespace zub::http
