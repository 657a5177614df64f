#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zub {

RegularFileOpen open_regular_file(const std::filesystem::path& path) {
  RegularFileOpen out;
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one. The type is
  // checked on the descriptor, so a file swapped in after a check cannot slip through.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = RegularFileStatus::not_regular;
    return out;
  }
  out.status = RegularFileStatus::ok;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.fd = std::move(fd);
  return out;
}

RegularFileRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  RegularFileRead out;
  RegularFileOpen file = open_regular_file(path);
  out.status = file.status;
  out.error = file.error;
  out.size = file.size;
  if (file.status != RegularFileStatus::ok) return out;
  if (file.size > max_bytes) {
    out.status = RegularFileStatus::too_large;
    return out;
  }
  out.bytes.reserve(static_cast<std::size_t>(file.size));
  char buf[65536];
  std::uint64_t room = max_bytes + 1;  // one byte past the bound tells a file that grew
  while (room > 0) {
    const ssize_t n = ::read(file.fd.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.status = RegularFileStatus::failed;
      out.error = errno;
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    room -= static_cast<std::uint64_t>(n);
  }
  if (out.bytes.size() > max_bytes) {
    out.status = RegularFileStatus::too_large;
    out.size = std::max<std::uint64_t>(out.bytes.size(), file.size);
    std::string().swap(out.bytes);
    return out;
  }
  out.size = out.bytes.size();
  return out;
}

}  // namespace zub
