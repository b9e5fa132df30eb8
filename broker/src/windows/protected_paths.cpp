/*
 * Decides whether a path can be relied on by checking the object behind an open handle: first its
 * kind and links, then its owner and access list. verify_protected_tree applies the same check to
 * each entry below a directory, using an explicit stack of open directories instead of recursion.
 * An object is checked and, if it is a directory, listed through the same handle, so a name that
 * is swapped in between can't bring in an unchecked object. create_protected_directory ends in the
 * strict form of that walk.
 */
#include "windows/protected_paths.h"

#include <vector>

#include "platform/errors.h"
#include "windows/security_descriptor.h"

namespace windows {
namespace detail {
// Between listing a directory and opening one of its entries. Does nothing
// here; a test links its own to change the tree in that moment.
[[gnu::weak]] void tree_entry_seam(const std::string &) {}
}  // namespace detail

namespace {

constexpr const char *kUntrustedOwner = "服务路径由不受信任账号拥有，请由管理员修复安装目录";
constexpr const char *kOrdinaryAccess = "普通账号仍可访问服务受保护数据或修改程序，请修复目录权限";
constexpr const char *kLinks = "服务路径不能包含重解析点或硬链接";

// One directory being walked: its handle, its names, and the next to visit.
struct Frame {
  platform::FileHandle directory;
  std::vector<std::string> names;
  std::size_t next = 0;
};

bool is_directory(const platform::FileHandle &handle) {
  platform::FileInformation info;
  return platform::get_file_information(handle, &info) &&
         (info.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The depth is tested before the push, so at most 128 directories are open at once; one nested
// deeper fails even if it is empty. The names are read before the handle moves into the frame.
common::Status push_directory(platform::FileHandle handle, std::vector<Frame> *stack) {
  Frame frame;
  if (stack->size() >= kMaxProtectedTreeDepth || !platform::list_directory(handle, &frame.names)) {
    return common::fail("无法检查服务目录");
  }
  frame.directory = std::move(handle);
  stack->push_back(std::move(frame));
  return common::ok();
}

}  // namespace

bool is_trusted_sid(std::string_view sid, std::string_view trusted_sid) {
  return sid == platform::kSidAdministrators || sid == platform::kSidLocalSystem ||
         sid == TRUSTED_INSTALLER_SID || (!trusted_sid.empty() && sid == trusted_sid);
}

common::Result<std::string> sid_to_string(const platform::Sid &sid) {
  // A SID holds at most 15 sub-authorities and a 48-bit authority; larger values have no valid
  // text form and are refused before conversion.
  if (sid.sub_authorities.size() > 15 || sid.authority > 0xFFFFFFFFFFFFull)
    return common::fail("无法验证目录所有者");
  return platform::sid_to_string(sid);
}

common::Status check_protected_descriptor(const platform::SecurityDescriptor &descriptor,
                                          std::string_view trusted_sid, bool strict) {
  // A missing or null access list means full access for everyone, so it is refused. A list that is
  // present but empty grants nothing and passes the loop below.
  if (!descriptor.owner || !descriptor.dacl_present || descriptor.dacl_null)
    return common::fail(kUntrustedOwner);
  platform::Sid owner;
  if (!platform::string_to_sid(*descriptor.owner, &owner)) return common::fail("无法验证目录所有者");
  // Parsing and printing again gives one spelling for the byte-for-byte comparison. The windows::
  // qualifier is needed because the argument's type would also bring platform::sid_to_string into
  // the lookup.
  auto owner_text = windows::sid_to_string(owner);
  if (!owner_text) return std::move(owner_text).take_error();
  if (!is_trusted_sid(*owner_text, trusted_sid)) return common::fail(kUntrustedOwner);
  const std::uint32_t forbidden = strict ? STRICT_FORBIDDEN_MASK : NON_STRICT_FORBIDDEN_MASK;
  for (const platform::Ace &ace : descriptor.dacl) {
    // An inherit-only entry doesn't apply to this object, only to its children, whose own lists
    // are checked when the tree is walked.
    if ((ace.flags & platform::INHERIT_ONLY_ACE) != 0) continue;
    // A deny entry can only take rights away. It isn't subtracted from the allow entries either,
    // so a forbidden grant fails even where a deny would cancel it.
    if (ace.type == platform::ACCESS_DENIED_ACE_TYPE) continue;
    if (ace.type != platform::ACCESS_ALLOWED_ACE_TYPE) return common::fail("服务目录包含不支持的访问控制项");
    platform::Sid sid;
    if (!platform::string_to_sid(ace.sid, &sid)) return common::fail("无法验证目录所有者");
    auto sid_text = windows::sid_to_string(sid);
    if (!sid_text) return std::move(sid_text).take_error();
    if (is_trusted_sid(*sid_text, trusted_sid)) continue;
    // Example: read and execute, 0x1200A9, shares no bit with the non-strict mask 0x500D0156 and
    // passes, but against the strict mask 0xF00D01FF it leaves 0xA9 and fails.
    if ((ace.mask & forbidden) == 0) continue;
    return common::fail(kOrdinaryAccess);
  }
  return common::ok();
}

common::Status verify_protected_handle(const platform::FileHandle &handle, std::string_view trusted_sid,
                                       bool strict) {
  platform::FileInformation info;
  if (!platform::get_file_information(handle, &info)) return common::fail(kLinks);
  const bool directory = (info.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A directory's link count counts its subdirectories' "..": only other
  // objects can have a second name. A FIFO, socket or device is nothing the
  // service keeps, and opening one for data can block for good or reach the
  // device: it is refused like a link.
  if ((info.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (!directory && (info.number_of_links >= 2 || !info.regular))) {
    return common::fail(kLinks);
  }
  platform::SecurityDescriptor descriptor;
  if (!platform::get_file_security(handle, &descriptor)) return common::fail("无法验证服务路径权限");
  return check_protected_descriptor(descriptor, trusted_sid, strict);
}

common::Status verify_protected_path(std::string_view path, std::string_view trusted_sid, bool strict) {
  platform::FileHandle handle;
  if (!platform::open_path(path, &handle)) return common::fail("无法验证受保护路径");
  return verify_protected_handle(handle, trusted_sid, strict);
}

common::Status verify_protected_tree(std::string_view path, std::string_view trusted_sid, bool strict) {
  platform::FileHandle top;
  if (!platform::open_path(path, &top)) return common::fail("无法验证受保护路径");
  VARKO_TRY(verify_protected_handle(top, trusted_sid, strict));
  if (!is_directory(top)) return common::ok();
  std::vector<Frame> stack;
  VARKO_TRY(push_directory(std::move(top), &stack));
  while (!stack.empty()) {
    Frame &frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the entry is entered, so when a subdirectory's frame is popped its
    // parent resumes at the following name.
    const std::string &name = frame.names[frame.next++];
    platform::FileHandle entry;
    detail::tree_entry_seam(name);
    if (!platform::open_path_at(frame.directory, name, &entry)) return common::fail("无法验证受保护路径");
    VARKO_TRY(verify_protected_handle(entry, trusted_sid, strict));
    // This must stay the last step of the pass: the push can reallocate the stack, which leaves
    // frame and name dangling.
    if (is_directory(entry)) VARKO_TRY(push_directory(std::move(entry), &stack));
  }
  return common::ok();
}

common::Status create_protected_directory(std::string_view path, std::string_view trusted_sid) {
  auto descriptor = security_descriptor_from_sddl(protected_directory_sddl(trusted_sid));
  if (!descriptor) return std::move(descriptor).take_error();
  // An existing directory keeps its current descriptor, so the strict walk below is what decides
  // whether it and its contents are acceptable.
  if (!platform::create_directory_with_security(path, *descriptor) &&
      platform::get_last_error() != platform::ERROR_ALREADY_EXISTS) {
    return common::fail("无法创建受保护服务目录");
  }
  return verify_protected_tree(path, trusted_sid, true);
}

}  // namespace windows
