// FixedText<N>: a NUL-terminated text of at most N-1 characters stored in N
// bytes. Every sized text of the records uses it, so that truncation happens in
// one place and nothing can overrun its field.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ulvane {

template <size_t N>
class FixedText {
 public:
  static_assert(N >= 1);
  static constexpr size_t kCapacity = N - 1;  // characters, without the NUL

  FixedText() { bytes_[0] = '\0'; }
  FixedText(std::string_view text) { assign(text); }  // NOLINT: implicit on purpose

  // Copies at most kCapacity characters; returns false when the text was cut.
  bool assign(std::string_view text) {
    size_t n = text.size() < kCapacity ? text.size() : kCapacity;
    if (n) std::memmove(bytes_, text.data(), n);
    bytes_[n] = '\0';
    return n == text.size();
  }
  // Copies a NUL-terminated text, cut at kCapacity characters.
  bool assign(const char* text) { return assign(std::string_view(text ? text : "")); }

  // Appends, cut at capacity; returns false when something was cut.
  bool append(std::string_view text) {
    size_t have = size();
    size_t room = kCapacity - have;
    size_t n = text.size() < room ? text.size() : room;
    if (n) std::memmove(bytes_ + have, text.data(), n);
    bytes_[have + n] = '\0';
    return n == text.size();
  }

  void clear() { bytes_[0] = '\0'; }
  bool empty() const { return bytes_[0] == '\0'; }
  size_t size() const { return std::strlen(bytes_); }
  const char* c_str() const { return bytes_; }
  std::string_view view() const { return std::string_view(bytes_); }
  // Raw access for readers that fill the field byte by byte; the caller keeps
  // the NUL within the N bytes.
  char* data() { return bytes_; }
  static constexpr size_t bytes() { return N; }

  bool operator==(std::string_view other) const { return view() == other; }
  template <size_t M>
  bool operator==(const FixedText<M>& other) const { return view() == other.view(); }

 private:
  char bytes_[N];
};

}  // namespace ulvane
