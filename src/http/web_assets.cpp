/*
 * Keeps a table of web files sorted by path, so that a look-up by path is a binary search.
 */
#include "http/web_assets.hpp"

#include <algorithm>

#include <openssl/sha.h>

namespace zub::http {

std::array<std::uint8_t, 32> AssetFile::sha256() const {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

Assets::Assets(std::vector<AssetFile> files) : files_(std::move(files)) {
  // get() bisects with this same ordering; changing one without the other breaks look-ups.
  std::sort(files_.begin(), files_.end(), [](const AssetFile& a, const AssetFile& b) { return a.path < b.path; });
}

const Assets& Assets::embedded() {
  // Built on the first call, once even when threads race.
  static const Assets table = [] {
    std::vector<AssetFile> files;
    for (const EmbeddedFile& f : embedded_web_files()) {
      files.push_back(AssetFile{
          f.path, std::string_view(reinterpret_cast<const char*>(f.begin), static_cast<std::size_t>(f.end - f.begin))});
    }
    return Assets(std::move(files));
  }();
  return table;
}

std::optional<AssetFile> Assets::get(std::string_view path) const {
  std::string key(path);
  // Asking for css\a.css finds css/a.css.
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const AssetFile& f, const std::string& k) { return f.path < k; });
  // The search gives the first path not below the key: with a and c stored, b lands on c.
  if (it == files_.end() || it->path != key) return std::nullopt;
  return *it;
}

}  // namespace zub::http
