#pragma once
// Memory for secrets and whole protocol messages: every block is overwritten
// with zeros over its whole capacity before it goes back to the heap, on
// growth, on clear and on destruction. There is no small-buffer storage
// inside the object, so a move steals the heap block and leaves nothing
// behind to wipe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common {

// Overwrites memory in a way the optimiser cannot drop.
void wipe_memory(void *data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U> &) noexcept {}  // NOLINT

  T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
  void deallocate(T *p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U> &) const noexcept {
    return true;
  }
};

// A growable byte buffer (frame bodies, sealed plaintexts, decoded keys).
using SecretBuffer = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Copying into these vectors. With an allocator other than std::allocator,
// libstdc++ copies a range (an insert, a copy constructor, the move to a
// larger block) one element at a time; a list reply is megabytes of text.
// These copy with memcpy instead.

// Moves the elements to a block with room for `more` after them, at least
// doubling the capacity as push_back would; the old block is wiped as it
// goes.
template <class T>
void grow_block(std::vector<T, WipingAllocator<T>> &out, std::size_t more) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t size = out.size();
  std::vector<T, WipingAllocator<T>> grown;
  grown.reserve(std::max(out.capacity() * 2, size + more));
  grown.resize(size);
  if (size != 0) std::memcpy(grown.data(), out.data(), size * sizeof(T));
  out.swap(grown);
}

// Makes room for `more` elements after the current ones.
template <class T>
inline void reserve_more(std::vector<T, WipingAllocator<T>> &out, std::size_t more) {
  if (out.capacity() - out.size() < more) grow_block(out, more);
}

template <class T>
inline void append_raw(std::vector<T, WipingAllocator<T>> &out, const T *data, std::size_t count) {
  reserve_more(out, count);
  // A short piece (most of what a JSON writer appends) is copied in place:
  // the calls to zero-fill and then memcpy cost more than its few bytes.
  if (count <= 32) {
    out.insert(out.end(), data, data + count);
    return;
  }
  const std::size_t size = out.size();
  out.resize(size + count);
  std::memcpy(out.data() + size, data, count * sizeof(T));
}

inline void append_raw(SecretBuffer &out, std::string_view text) {
  append_raw(out, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// Zeroes the whole capacity and releases the block at once.
void wipe(SecretBuffer &buffer) noexcept;

// A text that holds a secret. While it is not empty it keeps a terminating
// NUL after its contents so that C interfaces can take it without a copy.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  SecretString(const SecretString &other) : SecretString(other.view()) {}
  SecretString(SecretString &&other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretString &operator=(const SecretString &other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString &operator=(SecretString &&other) noexcept {
    if (this != &other) {
      bytes_ = std::move(other.bytes_);  // the old block is wiped by the allocator
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretString() = default;

  void assign(std::string_view text);
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Zeroes the storage, releases it and leaves an empty text.
  void wipe() noexcept;

  const char *data() const { return bytes_.empty() ? "" : bytes_.data(); }
  const char *c_str() const { return data(); }
  std::size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return bytes_.capacity(); }
  std::string_view view() const { return {data(), size()}; }

  friend bool operator==(const SecretString &a, const SecretString &b) { return a.view() == b.view(); }
  friend bool operator==(const SecretString &a, std::string_view b) { return a.view() == b; }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace common
