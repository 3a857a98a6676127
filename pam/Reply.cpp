#include "Reply.h"

#include <string>

namespace quorvane::pam {

void writeReply(std::FILE* out, bool valid, std::string_view message) {
  std::string line = "{\"valid\" : ";
  if (valid) {
    line += "true";
  } else {
    line += "false, \"error\" : \"";
    line += message;
    line += '"';
  }
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace quorvane::pam
