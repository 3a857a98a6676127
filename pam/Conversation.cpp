#include "Conversation.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvane::pam {

namespace {

// Module messages wait here until the PAM calls have ended. Written at once, they could block
// on a standard error that the caller does not read (a pipe it keeps full) while a module holds
// a lock, such as pam_faillock's on an account's tally file, that every other login of that
// account must wait for. The size is fixed, so no module can make the process grow with it;
// a line that does not fit any more is dropped whole.
std::array<char, 16384> pendingMessages;
std::size_t pendingLength = 0;

void keepMessage(const char* text, int style) {
  const std::size_t room = pendingMessages.size() - pendingLength;
  const int length =
      std::snprintf(pendingMessages.data() + pendingLength, room, "ERROR: %s[%d]\n", text, style);
  if (length > 0 && static_cast<std::size_t>(length) < room) pendingLength += length;
}

void keepMessage(const char* line) {
  const std::size_t length = std::strlen(line);
  if (length > pendingMessages.size() - pendingLength) return;
  std::memcpy(pendingMessages.data() + pendingLength, line, length);
  pendingLength += length;
}

}  // namespace

struct pam_conv conversationRecord = {pamConversation, nullptr};

void writeModuleMessages(std::FILE* out) {
  if (pendingLength == 0) return;
  std::fwrite(pendingMessages.data(), 1, pendingLength, out);
  std::fflush(out);
  pendingLength = 0;
}

int pamConversation(int num_msg, const struct pam_message** msg, struct pam_response** resp,
                    void* appdata_ptr) noexcept {
  // With no message there is no text to report, and msg[0] must not be touched.
  if (num_msg < 1 || msg == nullptr || msg[0] == nullptr) return PAM_CONV_ERR;

  const struct pam_message* first = msg[0];
  if (num_msg != 1 || first->msg_style != PAM_PROMPT_ECHO_OFF) {
    // A module may send a message without text; report it as empty rather than hand NULL
    // to %s.
    keepMessage(first->msg != nullptr ? first->msg : "", first->msg_style);
    return PAM_CONV_ERR;
  }
  // Some modules pass no response pointer with texts they expect to be refused or ignored;
  // only an answer needs one.
  if (resp == nullptr) return PAM_CONV_ERR;
  if (appdata_ptr == nullptr) {
    keepMessage("ERROR: password not set.\n");
    return PAM_CONV_ERR;
  }

  auto* responses =
      static_cast<struct pam_response*>(std::calloc(num_msg, sizeof(struct pam_response)));
  if (responses == nullptr) {
    keepMessage("ERROR: out-of-memory.\n");
    return PAM_CONV_ERR;
  }
  responses[0].resp = strdup(static_cast<const char*>(appdata_ptr));
  responses[0].resp_retcode = 0;
  if (responses[0].resp == nullptr) {
    // A module does not look at *resp after an error, so the array would leak; keep it ours.
    std::free(responses);
    return PAM_CONV_ERR;
  }
  *resp = responses;
  return PAM_SUCCESS;
}

}  // namespace quorvane::pam
