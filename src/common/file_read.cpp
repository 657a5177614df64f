/*
 * Reads files into strings through one shared loop over a descriptor. The plain path opens and
 * reads; the regular-file path first opens without blocking, checks the type and size on the
 * descriptor itself, and only then reads, with a bound. Failures travel as errno values, either as
 * the error of an Expected or in the status and error fields of a result struct.
 */
#include "common/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/unique_fd.hpp"

namespace zub {

Expected<std::string, int> read_fd_to_end(int fd, std::size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Only a hint that saves regrowth; the loop alone decides how much is read, so a wrong or
    // changing size does no harm.
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  char buf[65536];
  while (out.size() < limit) {
    // Capping each request keeps the result at `limit` or less; a limit of 0 reads nothing.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal arrived before any data, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(errno);
  return read_fd_to_end(fd.get(), limit);
}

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
  // On any other status the size and error from the open are passed on with no bytes.
  if (file.status != RegularFileStatus::ok) return out;
  if (file.size > max_bytes) {
    out.status = RegularFileStatus::too_large;
    return out;
  }
  // One byte past the bound tells a file that grew while it was read.
  const std::size_t limit = max_bytes >= kNoReadLimit - 1 ? kNoReadLimit : static_cast<std::size_t>(max_bytes) + 1;
  auto bytes = read_fd_to_end(file.fd.get(), limit);
  if (!bytes) {
    out.status = RegularFileStatus::failed;
    out.error = bytes.error();
    return out;
  }
  out.bytes = std::move(*bytes);
  // With a bound of 100, a file of 100 bytes that grows to 150 yields 101 bytes here and is
  // reported as too_large with size 101.
  if (out.bytes.size() > max_bytes) {
    out.status = RegularFileStatus::too_large;
    out.size = std::max<std::uint64_t>(out.bytes.size(), file.size);
    // Swapping with an empty string releases the buffer, which clear() need not do.
    std::string().swap(out.bytes);
    return out;
  }
  // The file may have shrunk since it was opened, so the size is taken from the bytes read.
  out.size = out.bytes.size();
  return out;
}

}  // namespace zub
