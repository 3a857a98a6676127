#ifndef QUORVANE_PAM_CONVERSATION_H_
#define QUORVANE_PAM_CONVERSATION_H_

#include <security/pam_appl.h>

#include <cstdio>

namespace quorvane::pam {

// The conversation callback handed to PAM. Nobody sits at a terminal, so the only thing it
// answers is a single echo-off prompt, always with the password that appdata_ptr points at
// (a NUL-terminated buffer), however often it is asked. Any other request is refused with
// PAM_CONV_ERR and one "ERROR: <text>[<style>]" line kept for writeModuleMessages, so that a
// module's informational and error texts are not lost. The responses are allocated with the C
// allocator because the module releases them with free().
int pamConversation(int num_msg, const struct pam_message** msg, struct pam_response** resp,
                    void* appdata_ptr) noexcept;

// Writes the lines the conversation has kept so far to `out` and forgets them. Called once
// the PAM calls have ended, and no lock is held any more: `out` may block for as long as its
// reader wishes.
void writeModuleMessages(std::FILE* out);

// The process's one conversation record. Its data pointer is empty except while a password
// buffer is bound to it (see ConversationBinding).
extern struct pam_conv conversationRecord;

// Points the conversation record at a password for the lifetime of this object, and empties
// it again afterwards so that it never outlives the buffer.
class ConversationBinding {
 public:
  explicit ConversationBinding(const char* password) {
    conversationRecord.appdata_ptr = const_cast<char*>(password);
  }
  ~ConversationBinding() { conversationRecord.appdata_ptr = nullptr; }
  ConversationBinding(const ConversationBinding&) = delete;
  ConversationBinding& operator=(const ConversationBinding&) = delete;
};

}  // namespace quorvane::pam

#endif  // QUORVANE_PAM_CONVERSATION_H_
