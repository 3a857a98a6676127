#ifndef QUORVANE_TESTS_SUPPORT_TEMPDIR_H_
#define QUORVANE_TESTS_SUPPORT_TEMPDIR_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quorvane::testsupport {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::string operator/(const std::string& name) const { return (_path / name).string(); }

 private:
  std::filesystem::path _path;
};

// Writes `content` to `path` (replacing it) with the given mode.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_TEMPDIR_H_
