/*
 * Seals text into prefixed base64 values with AES-256-GCM and opens them again, under a key read
 * from a file that is created when missing. Callers normally reach a box through
 * SecretKeyring::get, which loads it with load_or_create on first use and shares it until the path
 * is set again. seal and open rely on one byte layout, nonce then ciphertext then tag, so they
 * must change together. The base64 helpers only turn that buffer into text and back. Failures
 * travel as text in Expected.
 */
#include "common/secret_box.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace zub {

namespace {

// Both sizes are part of the stored layout: seal and open compute their offsets from them, so
// changing one makes existing sealed values unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. '=' also gives -1, which is how base64_decode refuses padding anywhere but
// at the end.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lets each early return in seal and open free the context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// write() may take fewer bytes than asked, so the loop advances by what was taken. After an error
// part of the data may already be in the file; load_or_create then discards its temporary file.
Expected<void, std::string> write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would be sign-extended and
    // overwrite its neighbours' bits. "Man" is 0x4d616e, split into 19, 22, 5, 46: "TWFu".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two digits, the second ending in four zero bits: "M" gives 19, 16 and so
  // "TQ==".
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return unexpected(std::string("invalid base64 length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded. For "TQ==" pad is 2, so the last two digits count as zero
    // and just one byte is output.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : base64_value(text[i + k]);
      if (d < 0) return unexpected(std::string("invalid base64 character"));
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// A plain memset here could be optimised away, as the key is not read again. Each copy of a box
// wipes its own key.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

Expected<SecretBox, std::string> SecretBox::load_or_create(const std::string& key_file) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string& what) { return unexpected("Secret key file " + key_file + " " + what); };
  // Empty for a bare file name, which needs no folder. A folder that already exists keeps its
  // mode.
  fs::path parent = fs::path(key_file).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return fail("cannot be created: " + ec.message());
      ::chmod(parent.c_str(), 0700);
    }
  }
  // The first pass may create the file; the second then reads it back, so the creator and a
  // concurrent loser both take the key from the file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a symbolic link at this path an error instead of following it.
    UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() >= 0) {
      // One byte more than a valid key, to see a file that is too long.
      auto bytes = read_fd_to_end(fd.get(), kKeySize + 1);
      if (!bytes) return fail("cannot be read: " + os_error_text(bytes.error()));
      if (bytes->size() != kKeySize)
        return fail("is invalid: it must hold exactly 32 bytes, it holds " +
                    std::string(bytes->size() > kKeySize ? "more" : std::to_string(bytes->size())));
      SecretBox box;
      std::copy(bytes->begin(), bytes->end(), box.key_.begin());
      OPENSSL_cleanse(bytes->data(), bytes->size());
      box.key_file_ = key_file;
      return box;
    }
    if (errno != ENOENT) return fail("cannot be opened: " + os_error_text(errno));

    // Missing: create it once. O_EXCL makes a concurrent creator lose and read the winner's key.
    std::array<unsigned char, kKeySize> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("cannot be created: no random bytes");
    // Next to the key file, because link() works only within one file system. mkstemp replaces the
    // X's in place, so tmp then holds the real name.
    std::string tmp = key_file + ".tmp-XXXXXX";
    UniqueFd out(::mkstemp(tmp.data()));
    if (out.get() < 0) return fail("cannot be created: " + os_error_text(errno));
    ::fchmod(out.get(), 0600);
    auto written = write_all(out.get(), key.data(), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    // Synced before link() gives the data its final name, so a reader does not find a partly
    // written key there.
    if (written && ::fsync(out.get()) != 0) written = unexpected(os_error_text(errno));
    out.reset();
    // link() refuses to replace an existing file, so a key created meanwhile is kept.
    if (written && ::link(tmp.c_str(), key_file.c_str()) != 0 && errno != EEXIST)
      written = unexpected(os_error_text(errno));
    ::unlink(tmp.c_str());
    if (!written) return fail("cannot be created: " + written.error());
  }
  // Reached when the second pass also found no file, for instance because it was deleted right
  // after creation.
  return fail("cannot be opened");
}

bool SecretBox::is_sealed(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

Expected<std::string, std::string> SecretBox::seal(std::string_view clear) const {
  // Sized once for all three parts: 5 clear bytes make 12 + 5 + 16 = 33 raw bytes, 44 base64
  // characters.
  std::string raw(kNonceSize + clear.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  auto* cipher = nonce + kNonceSize;
  // GCM loses its protection if a nonce repeats under the same key, so each call draws a new one.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return unexpected(std::string("no random bytes"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce passed,
  // since the length must be known by that point.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1)
    return unexpected(std::string("cipher set-up failed"));
  if (!clear.empty() && EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                                          static_cast<int>(clear.size())) != 1)
    return unexpected(std::string("encryption failed"));
  int tail = 0;
  // The tag exists only after the final step, so this order is required.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + clear.size()) != 1)
    return unexpected(std::string("encryption failed"));
  return std::string(kPrefix) + base64_encode(raw);
}

Expected<std::string, std::string> SecretBox::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  auto raw = base64_decode(stored.substr(kPrefix.size()));
  // Also keeps the unsigned subtraction below from wrapping. Exactly 28 bytes is valid: a sealed
  // empty text.
  if (!raw || raw->size() < kNonceSize + kTagSize)
    return unexpected(std::string("stored secret is corrupt (not a valid sealed value)"));
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const auto* cipher = nonce + kNonceSize;
  std::size_t cipher_size = raw->size() - kNonceSize - kTagSize;
  std::string clear(cipher_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1)
    return unexpected(std::string("cipher set-up failed"));
  if (cipher_size > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len, cipher,
                                           static_cast<int>(cipher_size)) != 1)
    return unexpected(std::string("decryption failed"));
  std::array<unsigned char, kTagSize> tag{};
  std::copy(cipher + cipher_size, cipher + cipher_size + kTagSize, tag.begin());
  int tail = 0;
  // The final step compares the tag. Until it succeeds the decrypted bytes are unverified, so on
  // failure they are wiped and not returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &tail) != 1) {
    OPENSSL_cleanse(clear.data(), clear.size());
    return unexpected("stored secret cannot be decrypted with the key in " + key_file_ +
                      " (wrong key file, or the stored value was changed)");
  }
  return clear;
}

// Callers still holding the earlier box can go on using it through their shared pointer.
void SecretKeyring::set_key_file(std::string path) {
  MutexLock lock(mutex_);
  key_file_ = std::move(path);
  box_.reset();
}

Expected<std::shared_ptr<const SecretBox>, std::string> SecretKeyring::get() {
  // Held during the load too, so concurrent first callers wait and share one box.
  MutexLock lock(mutex_);
  if (box_) return box_;
  if (key_file_.empty()) return unexpected(std::string("No key file is set for application secrets"));
  auto box = SecretBox::load_or_create(key_file_);
  if (!box) return unexpected(std::move(box).error());
  box_ = std::make_shared<const SecretBox>(std::move(*box));
  return box_;
}

}  // namespace zub
