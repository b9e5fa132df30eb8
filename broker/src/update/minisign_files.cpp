#include "update/minisign_files.h"

#include <cstring>

namespace update::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The buffers minisign reads each line into; a longer line is read in
// pieces, and a piece without its line feed is refused where minisign
// refuses it.
constexpr std::size_t base64_buffer(std::size_t bytes) { return (bytes + 2) / 3 * 4 + 1 + 2; }
constexpr std::size_t kCommentBuffer = 1024;
constexpr std::size_t kTrustedCommentBuffer = 8192;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;

// Reads a file the way fgets does: up to `buffer - 1` bytes, and no further
// than the first line feed.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // Nothing once the file is used up.
  std::optional<std::string_view> next(std::size_t buffer) {
    if (rest_.empty()) return std::nullopt;
    std::size_t length = std::min(rest_.size(), buffer - 1);
    const std::size_t feed = rest_.substr(0, length).find('\n');
    if (feed != std::string_view::npos) length = feed + 1;
    const std::string_view piece = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return piece;
  }

 private:
  std::string_view rest_;
};

// As a C string: what comes before the first NUL.
std::string_view c_string(std::string_view piece) { return piece.substr(0, piece.find('\0')); }

// Whether the piece holds a whole line: its line feed lies within the text.
bool whole_line(std::string_view piece) { return c_string(piece).find('\n') != std::string_view::npos; }

// The line's text: up to its first carriage return, line feed or NUL.
std::string_view line_text(std::string_view piece) {
  constexpr std::string_view kLineEnds("\r\n\0", 3);
  return piece.substr(0, piece.find_first_of(kLineEnds));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // libsodium takes no null buffers, which an empty text would give.
  if (text.empty()) return std::vector<std::uint8_t>();
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  std::size_t length = 0;
  const char *end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::optional<PublicKey> parse_public_key_file(std::string_view file) {
  LineReader lines(file);
  // The comment line is read and not looked at.
  if (!lines.next(kCommentBuffer)) return std::nullopt;
  const auto key_line = lines.next(base64_buffer(kPublicKeyBytes));
  if (!key_line) return std::nullopt;
  auto bytes = decode_base64(line_text(*key_line));
  if (!bytes || bytes->size() != kPublicKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::nullopt;
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

std::optional<Signature> parse_signature_file(std::string_view file) {
  LineReader lines(file);
  const auto comment = lines.next(kCommentBuffer);
  if (!comment || !whole_line(*comment) || !comment->starts_with(kUntrustedPrefix)) return std::nullopt;
  const auto signature_line = lines.next(base64_buffer(kSignatureBytes));
  if (!signature_line || !whole_line(*signature_line)) return std::nullopt;
  const auto trusted = lines.next(kTrustedCommentBuffer);
  if (!trusted || !trusted->starts_with(kTrustedPrefix)) return std::nullopt;
  const std::string_view trusted_text = trusted->substr(kTrustedPrefix.size());
  if (!whole_line(trusted_text)) return std::nullopt;
  // The last line needs no line feed of its own.
  const auto global_line = lines.next(base64_buffer(crypto_sign_BYTES));
  if (!global_line) return std::nullopt;

  auto signature = decode_base64(line_text(*signature_line));
  auto global = decode_base64(line_text(*global_line));
  if (!signature || signature->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES)
    return std::nullopt;
  Signature out;
  std::memcpy(out.algorithm.data(), signature->data(), 2);
  // Only the two kinds minisign knows are signature files at all.
  if (out.algorithm[0] != 'E' || (out.algorithm[1] != 'd' && out.algorithm[1] != 'D')) return std::nullopt;
  std::memcpy(out.key_id.data(), signature->data() + 2, kKeyIdBytes);
  std::memcpy(out.signature.data(), signature->data() + 2 + kKeyIdBytes, out.signature.size());
  out.trusted_comment = std::string(line_text(trusted_text));
  std::memcpy(out.global_signature.data(), global->data(), out.global_signature.size());
  return out;
}

}  // namespace update::minisign
