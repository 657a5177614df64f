// Secrets kept at rest in the database: AES-256-GCM under a random 32-byte key kept in its own
// file (normally ~/.zub/secret.key, mode 0600), never in the database or the program.
// Stored form: "enc:v1:" + base64(nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes)). A stored value
// without that prefix is an older clear-text value and is read as it is.
// A SecretBox is an immutable value once loaded; thread-safe. A SecretKeyring holds the key
// file's path and the box loaded from it, for the services that seal or open secrets;
// thread-safe. OpenSSL stays inside the .cpp.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "common/mutex.hpp"

namespace zub {

class SecretBox {
 public:
  static constexpr std::string_view kPrefix = "enc:v1:";
  static constexpr std::size_t kKeySize = 32;

  // Reads the key file; when it does not exist, creates it once with 32 random bytes (mode 0600,
  // a missing parent folder mode 0700). A file that cannot be read, or that does not hold
  // exactly 32 bytes, is an error naming the file; it is never replaced.
  static Expected<SecretBox, std::string> load_or_create(const std::string& key_file);

  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox();

  // Whether a stored value is in the sealed form (has the prefix).
  static bool is_sealed(std::string_view stored);

  // The sealed form of a clear text, with a fresh random nonce. Fails only when the system's
  // random source or cipher fails.
  Expected<std::string, std::string> seal(std::string_view clear) const;
  // The clear text of a stored value: a value without the prefix is returned unchanged; a
  // sealed value that is malformed, or was sealed under another key, is an error.
  Expected<std::string, std::string> open(std::string_view stored) const;

  const std::string& key_file() const { return key_file_; }

 private:
  SecretBox() = default;
  std::array<unsigned char, kKeySize> key_{};
  std::string key_file_;
};

// The key file of the application secrets (normally ~/.zub/secret.key) and its box, loaded (or
// the file created) at the first get() and kept; set_key_file drops the box, so the next get()
// loads the file again. A failed load is not kept: a repaired file is picked up by the next get().
class SecretKeyring {
 public:
  SecretKeyring() = default;  // no key file yet: get() fails until one is set
  explicit SecretKeyring(std::string key_file) : key_file_(std::move(key_file)) {}
  SecretKeyring(const SecretKeyring&) = delete;
  SecretKeyring& operator=(const SecretKeyring&) = delete;

  void set_key_file(std::string path);
  // The loaded box; an error naming the file and the reason when no key file is set or it is
  // unusable (SecretBox::load_or_create).
  Expected<std::shared_ptr<const SecretBox>, std::string> get();

 private:
  Mutex mutex_;
  std::string key_file_ GUARDED_BY(mutex_);
  std::shared_ptr<const SecretBox> box_ GUARDED_BY(mutex_);
};

// Standard base64 (RFC 4648, with padding). decode refuses other characters, wrong padding and
// a length that is not a multiple of 4.
std::string base64_encode(std::string_view bytes);
Expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zub
