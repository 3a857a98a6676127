/*
 * Returns what follows a path's last slash, copied into its own string.
 */
#include "BaseName.h"

namespace quorvane::common {

std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace quorvane::common
