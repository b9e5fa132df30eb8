/*
 * Builds indented JSON in one string as the calls arrive. before_value runs ahead of each key and
 * value and settles comma, line break and indent from open_, which has one flag per open
 * container. The writer does not check the calls: each begin needs its matching end, and each key
 * needs one value.
 */
#include "installation/pretty_json.h"

#include "common/json.h"
#include "common/secret.h"
#include "common/unicode_text.h"

namespace installation {

void PrettyWriter::new_line(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void PrettyWriter::before_value() {
  // A value after its key stays on the key's line, and the key has already set the container's
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
  new_line(open_.size());
}

void PrettyWriter::close(char bracket) {
  bool had_entries = open_.back();
  open_.pop_back();
  // The level is popped first, so the bracket lines up with the line that opened it. An empty
  // container gets no line break and stays "[]" or "{}".
  if (had_entries) new_line(open_.size());
  out_ += bracket;
}

void PrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back(false);
}

void PrettyWriter::end_object() { close('}'); }

void PrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(false);
}

void PrettyWriter::end_array() { close(']'); }

void PrettyWriter::quoted(std::string_view text) {
  common::SecretBuffer buffer;
  common::json::append_string(buffer, text);
  out_.append(buffer.begin(), buffer.end());
}

void PrettyWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyWriter::string(std::string_view text) {
  before_value();
  quoted(text);
}

void PrettyWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

common::Status serialize_path_field(PrettyWriter &writer, std::string_view key, std::string_view path) {
  // Checked before the key, so a refused path leaves the writer unchanged.
  if (!common::text::is_valid_utf8(path)) return common::fail(kInvalidPathText);
  writer.key(key);
  writer.string(path);
  return common::ok();
}

std::string pending_path(std::string_view path) {
  std::size_t name = path.find_last_of("\\/");
  name = name == std::string_view::npos ? 0 : name + 1;
  std::size_t dot = path.rfind('.');
  // A dot in a directory name is no extension: "C:\a.b\file" becomes "C:\a.b\file.pending".
  if (dot == std::string_view::npos || dot < name) return std::string(path) + ".pending";
  return std::string(path.substr(0, dot)) + ".pending";
}

}  // namespace installation
