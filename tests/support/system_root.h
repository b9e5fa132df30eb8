#pragma once
// A private system root for one test: made with mkdtemp under /run (short
// enough for socket paths, owned by root and safe by the layer's rules),
// installed as VARKO_SYSTEM_ROOT, the layer initialised on it, and removed
// with everything in it afterwards (by the run's ledger, should the test be
// killed first). Needs root.

#include <string>
#include <string_view>

namespace test_support {

class TemporarySystemRoot {
 public:
  TemporarySystemRoot();
  ~TemporarySystemRoot();
  TemporarySystemRoot(const TemporarySystemRoot &) = delete;
  TemporarySystemRoot &operator=(const TemporarySystemRoot &) = delete;

  // False (with a test failure already reported) when it could not be made.
  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }
  // <root>/<relative>
  std::string native(std::string_view relative) const;

 private:
  std::string path_;
  std::string previous_variable_;
  bool had_variable_ = false;
  bool ok_ = false;
};

// Removes a directory tree without following links; quiet about what is gone.
void remove_tree(const std::string &path);

}  // namespace test_support
