#include "Conversation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvane::pam {

struct pam_conv conversationRecord = {pamConversation, nullptr};

int pamConversation(int num_msg, const struct pam_message** msg, struct pam_response** resp,
                    void* appdata_ptr) noexcept {
  // With no message there is no text to report, and msg[0] must not be touched.
  if (num_msg < 1 || msg == nullptr || msg[0] == nullptr) return PAM_CONV_ERR;

  const struct pam_message* first = msg[0];
  if (num_msg != 1 || first->msg_style != PAM_PROMPT_ECHO_OFF) {
    // One fprintf on the unbuffered stderr goes out as one write (up to the stdio buffer
    // size), so the line stays whole where stderr is shared with other processes. A module
    // may send a message without text; report it as empty rather than hand NULL to %s.
    std::fprintf(stderr, "ERROR: %s[%d]\n", first->msg != nullptr ? first->msg : "",
                 first->msg_style);
    return PAM_CONV_ERR;
  }
  // Some modules pass no response pointer with texts they expect to be refused or ignored;
  // only an answer needs one.
  if (resp == nullptr) return PAM_CONV_ERR;
  if (appdata_ptr == nullptr) {
    std::fputs("ERROR: password not set.\n", stderr);
    return PAM_CONV_ERR;
  }

  auto* responses =
      static_cast<struct pam_response*>(std::calloc(num_msg, sizeof(struct pam_response)));
  if (responses == nullptr) {
    std::fputs("ERROR: out-of-memory.\n", stderr);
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
