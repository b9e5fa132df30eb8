/*
 * Turns an installer failure into a short ini text and saves it as UTF-16 in the running program's
 * own directory. write_installer_result drives the rest in a fixed order: elevation, directory,
 * protection check, and only then the encoding and the file. A process that is not elevated ends
 * early with success and no file.
 */
#include "installation/installer_result.h"

#include "common/unicode_text.h"
#include "installation/diagnostics.h"
#include "platform/files.h"
#include "service/paths.h"
#include "windows/protected_paths.h"
#include "windows/token_identity.h"

namespace installation {

std::string utf16le_with_bom(std::string_view text) {
  std::string out = "\xFF\xFE";
  auto put = [&out](char16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto code_point = common::text::next_code_point(text, i);
    char32_t c = U'\uFFFD';
    if (code_point) {
      c = *code_point;
    } else {
      ++i;  // one replacement per byte that starts no valid sequence
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      // Above U+FFFF a surrogate pair is needed. U+1F600 leaves 0xF600 after the subtraction,
      // which gives 0xD83D and 0xDE00, stored as the bytes 3D D8 00 DE.
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string installer_result_text(std::string_view option, std::string_view error) {
  auto failure = diagnostics::classify_failure(option, error);
  // The reader takes one line per key, so a line break inside the message would cut it short or
  // start a false entry. Each CR and each LF becomes its own space.
  for (char &c : failure.message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return "[result]\r\nerror=" + failure.message + "\r\nphase=" + failure.phase + "\r\ncode=" + failure.code +
         "\r\n";
}

// The caller's text is used only when the path has no parent; a failure to find the program itself
// has its own text.
common::Result<std::string> running_program_directory(const char *no_parent_text) {
  std::string program;
  if (!platform::get_module_windows_path(&program)) return common::fail("无法定位安装工具");
  auto parent = service::windows_parent(program);
  if (!parent) return common::fail(no_parent_text);
  return *parent;
}

common::Status write_installer_result(const std::string &option, const std::string &error) {
  auto identity = windows::process_identity();
  if (!identity) return std::move(identity).take_error();
  if (!identity->elevated) return common::ok();
  auto directory = running_program_directory("无法定位安装工具");
  if (!directory) return std::move(directory).take_error();
  // Only into a directory that no other account can even look into: the
  // package makes its staging directory for administrators alone, and one
  // that others can read is not known to be the package's own.
  VARKO_TRY(windows::verify_protected_path(*directory, "", true));
  std::string bytes = utf16le_with_bom(installer_result_text(option, error));
  platform::FileHandle file;
  if (!platform::create_always_file(service::join_path(*directory, "installer-result.ini"), 0644, &file) ||
      !platform::write_file(file, bytes.data(), bytes.size()))
    return common::fail("无法保存安装结果");
  return common::ok();
}

}  // namespace installation
