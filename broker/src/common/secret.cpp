/*
 * Zeroes memory that held secrets before releasing it, and keeps a secret text's terminating NUL
 * last as the text is replaced or grows.
 */
#include "common/secret.h"

#include <sodium.h>

namespace common {

void wipe_memory(void *data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe(SecretBuffer &buffer) noexcept {
  wipe_memory(buffer.data(), buffer.capacity());
  SecretBuffer().swap(buffer);
}

void SecretString::assign(std::string_view text) {
  wipe();
  if (text.empty()) return;
  bytes_.reserve(text.size() + 1);
  append_raw(bytes_, text.data(), text.size());
  bytes_.push_back('\0');
}

void SecretString::append(std::string_view text) {
  if (text.empty()) return;
  // The old NUL goes first so the new text follows directly: "ab" plus "c" becomes a, b, c, NUL.
  if (!bytes_.empty()) bytes_.pop_back();
  append_raw(bytes_, text.data(), text.size());
  bytes_.push_back('\0');
}

void SecretString::wipe() noexcept {
  wipe_memory(bytes_.data(), bytes_.capacity());
  decltype(bytes_)().swap(bytes_);
}

}  // namespace common
