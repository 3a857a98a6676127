#ifndef QUORVANE_PAM_USAGE_H_
#define QUORVANE_PAM_USAGE_H_

#include <cstdio>
#include <string>
#include <string_view>

// The text after the last '/' of a program path: the whole path when it has none, empty when
// the path ends in '/'.
std::string baseName(std::string_view path);

// The usage banner, written to `out`.
void printUsage(std::FILE* out, const std::string& programName, const std::string& version);

#endif  // QUORVANE_PAM_USAGE_H_
