#ifndef QUORVANE_COMMON_BASENAME_H_
#define QUORVANE_COMMON_BASENAME_H_

#include <string>
#include <string_view>

namespace quorvane::common {

// The text after the last '/' of `path`: the whole text when it has none, empty when the
// path ends in '/'. Unlike basename(3), trailing slashes are not stripped.
std::string baseName(std::string_view path);

}  // namespace quorvane::common

#endif  // QUORVANE_COMMON_BASENAME_H_
