/*
 * Finds the version information inside an ELF or PE program image and answers queries on it. The
 * locate functions read through an ImageReader, so an open file and a buffer in memory take the
 * same path: locate picks the format by its first bytes and yields an offset and size, which the
 * callers copy out as a block. ver_query_value then walks that block as a tree of nodes,
 * independent of where it came from. Offsets and lengths in an image are untrusted input, so they
 * are checked against the enclosing range before use. The locate functions only return false;
 * their callers set the error code.
 */
#include "platform/version_resource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/paths.h"
#include "version_resource_file.h"

namespace platform {
namespace {

// Reads bounded pieces of a program image, from memory or from an open file.
class ImageReader {
 public:
  // Implementations supply size() and read(); the integer readers build on read() and assemble
  // little-endian values byte by byte, so neither alignment nor the host's byte order matters. On
  // failure `*v` is left unchanged.
  virtual ~ImageReader() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `length` bytes at `offset`, or false.
  virtual bool read(std::uint64_t offset, std::size_t length, std::uint8_t *out) const = 0;

  // Compares by subtraction because offset + length could wrap. With size 100, offset 96 and
  // length 8, the second test is 8 <= 4 and fails.
  bool in_range(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
  bool u16(std::uint64_t offset, std::uint16_t *v) const {
    std::uint8_t b[2];
    if (!read(offset, 2, b)) return false;
    *v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool u32(std::uint64_t offset, std::uint32_t *v) const {
    std::uint8_t b[4];
    if (!read(offset, 4, b)) return false;
    *v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
  }
  bool u64(std::uint64_t offset, std::uint64_t *v) const {
    std::uint32_t lo = 0, hi = 0;
    if (!u32(offset, &lo) || !u32(offset + 4, &hi)) return false;
    *v = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return true;
  }
};

// Reads from a buffer it does not own; the bytes must outlive the reader.
class MemoryReader final : public ImageReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::size_t length, std::uint8_t *out) const override {
    if (!in_range(offset, length)) return false;
    // An empty read may come with null pointers, which memcpy does not allow even for zero bytes.
    if (length != 0) std::memcpy(out, bytes_.data() + offset, length);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads from a descriptor it neither owns nor closes. The size is fixed at construction and bounds
// the reads from then on.
class FileReader final : public ImageReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::size_t length, std::uint8_t *out) const override {
    if (!in_range(offset, length)) return false;
    std::size_t done = 0;
    while (done < length) {
      // pread leaves the descriptor's file position alone, so the caller's own reading is not
      // disturbed. It may return fewer bytes than asked, hence the loop.
      ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the recorded size, for instance because it was truncated
      // meanwhile.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Where the version information lies in an image.
struct Location {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

constexpr char kSectionName[] = ".varko.version";

// ELF, either class, little-endian: the section named ".varko.version".
bool locate_in_elf(const ImageReader &image, Location *out) {
  std::uint8_t ident[16];
  if (!image.read(0, sizeof ident, ident)) return false;
  if (ident[5] != 1) return false;  // big-endian images are not programs of this platform
  // Byte 4 is the class: 2 for 64-bit, 1 for 32-bit. It decides the offsets and field widths used
  // below.
  bool wide = ident[4] == 2;
  if (!wide && ident[4] != 1) return false;
  std::uint64_t shoff = 0;
  std::uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  if (wide) {
    if (!image.u64(0x28, &shoff) || !image.u16(0x3A, &shentsize) || !image.u16(0x3C, &shnum) ||
        !image.u16(0x3E, &shstrndx))
      return false;
  } else {
    std::uint32_t off32 = 0;
    if (!image.u32(0x20, &off32) || !image.u16(0x2E, &shentsize) || !image.u16(0x30, &shnum) ||
        !image.u16(0x32, &shstrndx))
      return false;
    shoff = off32;
  }
  // Larger header entries are accepted, since `shentsize` is used as the stride; smaller ones
  // would let fields run into the next entry. `shstrndx` names the section that holds the section
  // names and must itself exist.
  if (shentsize < (wide ? 64u : 40u) || shnum == 0 || shstrndx >= shnum) return false;
  // Both factors are 16-bit, so the product cannot overflow in 64 bits. After this check each
  // section header up to `shnum` lies in the image.
  if (!image.in_range(shoff, static_cast<std::uint64_t>(shentsize) * shnum)) return false;
  // Reads one section header: its name as an offset into the name table, its type, and where its
  // contents lie in the file.
  auto section = [&](std::uint16_t index, std::uint32_t *name, std::uint32_t *type, Location *where) {
    std::uint64_t at = shoff + static_cast<std::uint64_t>(index) * shentsize;
    if (!image.u32(at, name) || !image.u32(at + 4, type)) return false;
    if (wide) return image.u64(at + 0x18, &where->offset) && image.u64(at + 0x20, &where->size);
    std::uint32_t o = 0, s = 0;
    if (!image.u32(at + 0x10, &o) || !image.u32(at + 0x14, &s)) return false;
    where->offset = o;
    where->size = s;
    return true;
  };
  // A section of this type occupies no space in the file, so its offset and size describe nothing
  // that can be read.
  constexpr std::uint32_t kNoBits = 8;
  std::uint32_t name = 0, type = 0;
  Location names;
  if (!section(shstrndx, &name, &type, &names) || type == kNoBits ||
      !image.in_range(names.offset, names.size))
    return false;
  for (std::uint16_t i = 0; i < shnum; ++i) {
    Location where;
    if (!section(i, &name, &type, &where)) return false;
    // The name must fit in the table together with its terminator, 15 bytes in all. A shorter
    // remainder cannot match, so the section is skipped and not treated as an error.
    if (name >= names.size || names.size - name < sizeof kSectionName) continue;
    char text[sizeof kSectionName];
    if (!image.read(names.offset + name, sizeof text, reinterpret_cast<std::uint8_t *>(text))) return false;
    // The comparison includes the terminating zero, so a longer name that merely begins with this
    // one does not match.
    if (std::memcmp(text, kSectionName, sizeof text) != 0) continue;
    // The first section with the name decides: if it is unusable the search fails and later ones
    // are not tried.
    if (type == kNoBits || !image.in_range(where.offset, where.size)) return false;
    *out = where;
    return true;
  }
  return false;
}

// The part of a PE section header needed to turn addresses in the loaded image into file offsets.
struct PeSection {
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

// Maps a relative virtual address of `length` bytes to its file offset.
bool rva_to_offset(const std::vector<PeSection> &sections, std::uint32_t rva, std::uint32_t length,
                   std::uint64_t *offset) {
  for (const PeSection &s : sections) {
    // Only bytes that are both mapped and stored in the file count, so the smaller size applies; a
    // virtual size of 0 stands for the raw size. With virtual size 0x500 and raw size 0x600 the
    // span is 0x500.
    std::uint64_t span = std::min(s.virtual_size == 0 ? s.raw_size : s.virtual_size, s.raw_size);
    if (rva < s.virtual_address) continue;
    std::uint64_t delta = rva - s.virtual_address;
    // The whole range must fit in one section. For a section at address 0x3000 with raw offset
    // 0x1200, address 0x3058 has delta 0x58 and maps to 0x1258.
    if (delta > span || length > span - delta) continue;
    *offset = s.raw_offset + delta;
    return true;
  }
  return false;
}

// One 8-byte entry of a resource directory. Directory offsets in it count from the start of the
// resource section, without the high bit.
struct ResourceEntry {
  std::uint32_t name = 0;  // an id, or (high bit set) the offset of a name
  std::uint32_t data = 0;  // a subdirectory (high bit set) or a data entry
};

// The entries of one level of the resource tree, read in one piece; every
// entry lies within the resource section.
bool resource_entries(const ImageReader &image, std::uint64_t base, std::uint64_t section_size,
                      std::uint32_t directory, std::vector<ResourceEntry> *out) {
  std::uint16_t named = 0, ids = 0;
  // `directory` is relative to `base`. Its fixed header takes 16 bytes, with the two entry counts
  // at 12 and 14.
  if (directory > section_size || section_size - directory < 16) return false;
  if (!image.u16(base + directory + 12, &named) || !image.u16(base + directory + 14, &ids)) return false;
  const std::uint64_t count = static_cast<std::uint64_t>(named) + ids;
  const std::uint64_t first = static_cast<std::uint64_t>(directory) + 16;
  // Checked before the allocation. Two 16-bit counts give at most 131070 entries, or 1048560
  // bytes, and no more than the section holds.
  if (8 * count > section_size - first) return false;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(8 * count));
  if (!image.read(base + first, raw.size(), raw.data())) return false;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(raw[at]) | (static_cast<std::uint32_t>(raw[at + 1]) << 8) |
           (static_cast<std::uint32_t>(raw[at + 2]) << 16) | (static_cast<std::uint32_t>(raw[at + 3]) << 24);
  };
  out->clear();
  for (std::size_t i = 0; i < count; ++i) out->push_back({u32(8 * i), u32(8 * i + 4)});
  return true;
}

constexpr std::uint32_t kNamedEntry = 0x80000000u;

// The entry with `wanted` as its id, or the first entry when `wanted` is 0.
const ResourceEntry *entry_with_id(const std::vector<ResourceEntry> &entries, std::uint32_t wanted) {
  // A named entry has its high bit set, so it can never equal a small id such as 1 or 16.
  for (const ResourceEntry &entry : entries) {
    if (wanted == 0 || entry.name == wanted) return &entry;
  }
  return nullptr;
}

// The language the resource loader of a Chinese (PRC) system takes: its
// user-interface language zh-CN, then the neutral language, then US English,
// then the first one the program has.
const ResourceEntry *preferred_language(const std::vector<ResourceEntry> &entries) {
  // The outer loop runs over the preferences, so their order beats the order in the file: with
  // entries 0x0409 and 0x0000 the neutral one is taken.
  for (std::uint32_t language : {0x0804u, 0x0000u, 0x0409u}) {
    for (const ResourceEntry &entry : entries) {
      if (entry.name == language) return &entry;
    }
  }
  return entries.empty() ? nullptr : &entries.front();
}

// PE32 or PE32+: resource type RT_VERSION, name 1 (else the first), in the
// language chosen above.
bool locate_in_pe(const ImageReader &image, Location *out) {
  std::uint32_t pe = 0, signature = 0;
  // The field at 0x3C holds the offset of the PE header, whose signature is "PE" and two zero
  // bytes.
  if (!image.u32(0x3C, &pe) || !image.u32(pe, &signature) || signature != 0x00004550) return false;
  std::uint16_t section_count = 0, optional_size = 0, magic = 0;
  std::uint64_t coff = static_cast<std::uint64_t>(pe) + 4;
  if (!image.u16(coff + 2, &section_count) || !image.u16(coff + 16, &optional_size)) return false;
  std::uint64_t optional = coff + 20;
  if (!image.u16(optional, &magic) || (magic != 0x10B && magic != 0x20B)) return false;
  // The data directories start at a different offset in PE32+ and PE32, because some optional
  // header fields are wider there. The directory count is the 32-bit field just before them.
  std::uint32_t directory_offset = magic == 0x20B ? 112 : 96;
  std::uint32_t directories = 0, resource_rva = 0, resource_size = 0;
  if (!image.u32(optional + directory_offset - 4, &directories) || directories < 3) return false;
  // The resource directory is the third, at index 2, so the optional header must reach the end of
  // three 8-byte entries: 136 bytes for PE32+, 120 for PE32.
  if (optional_size < directory_offset + 3 * 8) return false;
  if (!image.u32(optional + directory_offset + 16, &resource_rva) ||
      !image.u32(optional + directory_offset + 20, &resource_size) || resource_rva == 0)
    return false;
  std::vector<PeSection> sections;
  // The section table follows the optional header at its declared size, not at a fixed offset;
  // each section header is 40 bytes.
  std::uint64_t table = optional + optional_size;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    std::uint64_t at = table + 40ull * i;
    PeSection s;
    if (!image.u32(at + 8, &s.virtual_size) || !image.u32(at + 12, &s.virtual_address) ||
        !image.u32(at + 16, &s.raw_size) || !image.u32(at + 20, &s.raw_offset))
      return false;
    sections.push_back(s);
  }
  std::uint64_t base = 0;
  // Only the 16-byte root header is mapped here. How much of the directory is really stored in the
  // file is worked out next.
  if (resource_size < 16 || !rva_to_offset(sections, resource_rva, 16, &base)) return false;
  // The whole directory must lie in the file; entries are checked against it.
  std::uint64_t size = resource_size;
  // Cuts the declared size down to what the section has left in the file. With raw size 0x600 and
  // the directory 0x200 into the section, at most 0x400 bytes remain.
  for (const PeSection &s : sections) {
    if (resource_rva >= s.virtual_address && resource_rva - s.virtual_address < s.raw_size)
      size = std::min<std::uint64_t>(size, s.raw_size - (resource_rva - s.virtual_address));
  }
  if (!image.in_range(base, size)) return false;
  constexpr std::uint32_t kVersionType = 16;
  std::vector<ResourceEntry> entries;
  const ResourceEntry *type = nullptr;
  // The tree has three levels: type, name, language. The first two must lead to a subdirectory
  // (high bit set) and the last to a data entry (high bit clear).
  if (!resource_entries(image, base, size, 0, &entries) || !(type = entry_with_id(entries, kVersionType)) ||
      (type->data & kNamedEntry) == 0)
    return false;
  const ResourceEntry *named = nullptr;
  // `type` points into `entries`, which this call refills. Its data is passed by value beforehand,
  // and the pointer must not be used afterwards; the same holds for `named` at the next level.
  if (!resource_entries(image, base, size, type->data & ~kNamedEntry, &entries) ||
      !((named = entry_with_id(entries, 1)) || (named = entry_with_id(entries, 0))) ||
      (named->data & kNamedEntry) == 0)
    return false;
  const ResourceEntry *language = nullptr;
  if (!resource_entries(image, base, size, named->data & ~kNamedEntry, &entries) ||
      !(language = preferred_language(entries)) || (language->data & kNamedEntry) != 0)
    return false;
  const std::uint32_t data_entry = language->data;
  std::uint32_t data_rva = 0, data_size = 0;
  // The data entry is found by its offset within the resource section and takes 16 bytes, of which
  // the address and size are used.
  if (data_entry > size || size - data_entry < 16) return false;
  if (!image.u32(base + data_entry, &data_rva) || !image.u32(base + data_entry + 4, &data_size)) return false;
  std::uint64_t offset = 0;
  // Unlike the offsets in the tree, the address in a data entry is relative to the whole image, so
  // it goes through the section table again.
  if (!rva_to_offset(sections, data_rva, data_size, &offset) || !image.in_range(offset, data_size))
    return false;
  *out = Location{offset, data_size};
  return true;
}

// Chooses the format by the leading bytes alone; an image of neither kind is simply not found.
bool locate(const ImageReader &image, Location *out) {
  std::uint8_t magic[4];
  if (!image.read(0, sizeof magic, magic)) return false;
  // The literal is split because "\x7fE" would be read as a single hex escape.
  if (std::memcmp(magic,
                  "\x7f"
                  "ELF",
                  4) == 0)
    return locate_in_elf(image, out);
  if (magic[0] == 'M' && magic[1] == 'Z') return locate_in_pe(image, out);
  return false;
}

// A version block starts with its own length and the key "VS_VERSION_INFO".
bool looks_like_version_block(std::span<const std::uint8_t> block) {
  static constexpr char kKey[] = "VS_VERSION_INFO";
  // Three 16-bit fields come before the key, and the key has 16 UTF-16 units with its terminator,
  // so the minimum is 6 + 32 = 38 bytes.
  if (block.size() < 6 + 2 * sizeof kKey) return false;
  std::uint16_t length = static_cast<std::uint16_t>(block[0] | (block[1] << 8));
  // A block cut shorter than its own declared length is refused here; zero padding after it is
  // accepted.
  if (length < 6 + 2 * sizeof kKey || length > block.size()) return false;
  for (std::size_t i = 0; i < sizeof kKey; ++i) {
    if (block[6 + 2 * i] != static_cast<std::uint8_t>(kKey[i]) || block[7 + 2 * i] != 0) return false;
  }
  return true;
}

bool locate_in_file(int fd, Location *where) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_with_errno();
  if (!S_ISREG(st.st_mode)) return fail_with(ERROR_ACCESS_DENIED);
  FileReader reader(fd, static_cast<std::uint64_t>(st.st_size));
  // An empty resource counts as not found, which leaves size 0 free to mean failure in
  // version_info_size_of_file.
  if (!locate(reader, where) || where->size == 0) return fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return true;
}

// ---- the VS_VERSIONINFO tree ----

struct Node {
  std::size_t start = 0;  // offset of the node in the block
  std::size_t end = 0;    // start + wLength, within the parent
  std::uint16_t value_length = 0;
  std::uint16_t type = 0;
  std::u16string key;
  std::size_t value = 0;     // offset of the value
  std::size_t children = 0;  // offset of the first child
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::size_t align4(std::size_t v) { return (v + 3) & ~static_cast<std::size_t>(3); }

// The caller must have checked that both bytes lie in `b`.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The node at `start`, which must end by `limit`.
bool read_node(std::span<const std::uint8_t> block, std::size_t start, std::size_t limit, Node *node) {
  if (start > limit || limit - start < 6) return false;
  // The length covers the three header fields too. Refusing anything below 6 also guarantees that
  // find_child moves forward with each child.
  std::uint16_t length = read16(block, start);
  if (length < 6 || length > limit - start) return false;
  node->start = start;
  node->end = start + length;
  node->value_length = read16(block, start + 2);
  node->type = read16(block, start + 4);
  node->key.clear();
  std::size_t at = start + 6;
  while (true) {
    // The key must end with its zero inside the node; otherwise the scan would run into the
    // neighbouring one.
    if (at + 2 > node->end) return false;
    char16_t unit = read16(block, at);
    at += 2;
    if (unit == 0) break;
    node->key.push_back(unit);
  }
  // Padding is measured from the start of the block. For a root keyed "VS_VERSION_INFO" the key
  // ends at 38 and the value starts at 40; with a 52-byte value the children start at 92.
  node->value = std::min(align4(at), node->end);
  // Text values count UTF-16 units, binary values bytes.
  std::size_t value_bytes = node->type == 1 ? 2u * node->value_length : node->value_length;
  // A value length beyond the node is cut at its end. A node with nothing after its value gets
  // children == end, so find_child sees none.
  node->children = std::min(align4(node->value + std::min(value_bytes, node->end - node->value)), node->end);
  return true;
}

// Ignores case for ASCII letters only; other units must be equal as they are.
bool key_equals(const std::u16string &key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char16_t a = key[i];
    char b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char16_t>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != static_cast<unsigned char>(b)) return false;
  }
  return true;
}

// Walks the direct children in order and takes the first match. A malformed child ends the search
// with false, even if the wanted one would come later.
bool find_child(std::span<const std::uint8_t> block, const Node &parent, std::string_view name, Node *out) {
  std::size_t at = parent.children;
  while (at + 6 <= parent.end) {
    Node child;
    if (!read_node(block, at, parent.end, &child)) return false;
    if (key_equals(child.key, name)) {
      *out = child;
      return true;
    }
    // The padding after the last child may carry `at` past the parent's end; the loop condition
    // then stops.
    at = align4(child.end);
  }
  return false;
}

}  // namespace

namespace detail {

// Returns 0 with the error set on failure. The size it gives is what a caller would pass on to
// version_info_of_file, which locates the data anew.
std::uint32_t version_info_size_of_file(int fd) {
  Location where;
  if (!locate_in_file(fd, &where)) return 0;
  if (where.size > UINT32_MAX) {
    fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return static_cast<std::uint32_t>(where.size);
}

bool version_info_of_file(int fd, std::uint32_t size, std::vector<std::uint8_t> *block) {
  // The size comes from the caller and sets the allocation below, so it is bounded first.
  if (size == 0 || size > kMaxVersionInfoSize) return fail_with(ERROR_INVALID_PARAMETER);
  Location where;
  if (!locate_in_file(fd, &where)) return false;
  std::vector<std::uint8_t> data(size, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_with_errno();
  FileReader reader(fd, static_cast<std::uint64_t>(st.st_size));
  // With `size` larger than the resource the rest of the block stays zero. With a smaller one only
  // the beginning is read, and the block passes only if its declared length still fits.
  std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(where.size, size));
  if (!reader.read(where.offset, length, data.data())) return fail_with(ERROR_INVALID_DATA);
  // `*block` is assigned only after this check, so a failed call leaves the caller's data as it
  // was.
  if (!looks_like_version_block(data)) return fail_with(ERROR_INVALID_DATA);
  *block = std::move(data);
  return true;
}

}  // namespace detail

bool open_program_for_reading(std::string_view windows_path, FileHandle *file) {
  FileHandle path;
  if (!open_path(windows_path, &path)) return false;
  FileInformation info;
  if (!get_file_information(path, &info)) return false;
  if (!info.regular) return fail_with(ERROR_ACCESS_DENIED);
  // Reopening starts from the handle that was just checked and not from the path, so the name is
  // not looked up a second time here.
  return reopen(path, false, file);
}

std::uint32_t get_file_version_info_size(std::string_view windows_path) {
  FileHandle file;
  if (!open_program_for_reading(windows_path, &file)) return 0;
  return detail::version_info_size_of_file(file.native());
}

bool get_file_version_info(std::string_view windows_path, std::uint32_t size,
                           std::vector<std::uint8_t> *block) {
  // Tested before the path is opened, so a bad size gives the same error whatever the path is.
  if (size == 0 || size > kMaxVersionInfoSize) return fail_with(ERROR_INVALID_PARAMETER);
  FileHandle file;
  if (!open_program_for_reading(windows_path, &file)) return false;
  return detail::version_info_of_file(file.native(), size, block);
}

std::uint32_t get_file_version_info_size(const FileHandle &file) {
  return detail::version_info_size_of_file(file.native());
}

bool get_file_version_info(const FileHandle &file, std::uint32_t size, std::vector<std::uint8_t> *block) {
  return detail::version_info_of_file(file.native(), size, block);
}

// Follows a path such as "\StringFileInfo\080404b0\CompanyName" one child at a time from the root.
// An empty path or a lone backslash gives the root's own value. `*data` points into `block`, which
// must outlive it.
bool ver_query_value(std::span<const std::uint8_t> block, std::string_view sub_block,
                     const std::uint8_t **data, std::uint32_t *length) {
  Node node;
  // The limit is the size of the block, so the root may be shorter than it and trailing padding
  // does no harm.
  if (!read_node(block, 0, block.size(), &node) || !key_equals(node.key, "VS_VERSION_INFO"))
    return fail_with(ERROR_INVALID_DATA);
  while (!sub_block.empty() && sub_block.front() == '\\') sub_block.remove_prefix(1);
  while (!sub_block.empty()) {
    std::size_t cut = sub_block.find('\\');
    std::string_view name = sub_block.substr(0, cut);
    // A trailing backslash leaves an empty rest and ends the walk; a doubled one inside the path
    // asks for a child with an empty key.
    sub_block = cut == std::string_view::npos ? std::string_view() : sub_block.substr(cut + 1);
    Node child;
    if (!find_child(block, node, name, &child)) return fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
    node = child;
  }
  std::size_t available = node.end - node.value;
  // Text lengths are in UTF-16 units and others in bytes, both cut to what the node holds: with 10
  // bytes available a text value reports at most 5.
  if (node.type == 1) {
    *length = static_cast<std::uint32_t>(std::min<std::size_t>(node.value_length, available / 2));
  } else {
    *length = static_cast<std::uint32_t>(std::min<std::size_t>(node.value_length, available));
  }
  *data = block.data() + node.value;
  return true;
}

bool version_info_from_image(std::span<const std::uint8_t> image, std::vector<std::uint8_t> *block) {
  MemoryReader reader(image);
  Location where;
  if (!locate(reader, &where) || where.size == 0) return fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (where.size > kMaxVersionInfoSize) return fail_with(ERROR_NOT_ENOUGH_MEMORY);
  // locate has checked the range against the image, so both iterators stay within it. The key is
  // left for ver_query_value to check.
  block->assign(image.begin() + static_cast<std::ptrdiff_t>(where.offset),
                image.begin() + static_cast<std::ptrdiff_t>(where.offset + where.size));
  return true;
}

}  // namespace platform
