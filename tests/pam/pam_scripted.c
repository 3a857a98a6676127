/*
 * A PAM module for tests that talks to the application's conversation function in ways the
 * stock modules never do. Every argument is one step, run in order, in both the auth and the
 * account stack:
 *
 *   prompts=N     N separate calls, each with one echo-off prompt "Password: "; every answer
 *                 must equal the value of a preceding expect= argument
 *   expect=TEXT   the answer the prompts above must get
 *   batch=N       one call carrying N echo-off prompts
 *   style=S       one call with one message of style S and the text of a preceding text=
 *   text=TEXT     the text for style= ("null" sends no text at all)
 *   empty         one call with no message
 *   status=N      return N instead of PAM_SUCCESS once every step has passed
 *   open=PATH     opens PATH for appending (created with mode 0666 less the umask) and keeps it
 *                 open: a descriptor the application left closed would be reused for it
 *   state         one informational message "umask=MASK core=LIMIT env=NAME=VALUE|..." with the
 *                 process's umask (octal), its core file limit and its environment
 *   items         one informational message "ruser=NAME tty=NAME" with the items PAM_RUSER and
 *                 PAM_TTY ("(null)" when unset)
 *
 * A refused conversation ends the module with PAM_CONV_ERR; a wrong answer with PAM_AUTH_ERR.
 */
#include <fcntl.h>
#include <security/pam_appl.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

extern char** environ;

static void free_responses(struct pam_response* resp, int count) {
  if (resp == NULL) return;
  for (int i = 0; i < count; ++i) free(resp[i].resp);
  free(resp);
}

static int converse(pam_handle_t* pamh, int count, int style, const char* text,
                    struct pam_response** resp) {
  const struct pam_conv* conv = NULL;
  int rc = pam_get_item(pamh, PAM_CONV, (const void**)&conv);
  if (rc != PAM_SUCCESS || conv == NULL || conv->conv == NULL) return PAM_CONV_ERR;

  struct pam_message messages[8];
  const struct pam_message* pointers[8];
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) {
    messages[i].msg_style = style;
    messages[i].msg = text;
    pointers[i] = &messages[i];
  }
  *resp = NULL;
  rc = conv->conv(count, pointers, resp, conv->appdata_ptr);
  if (rc != PAM_SUCCESS) {
    free_responses(*resp, count);
    *resp = NULL;
  }
  return rc;
}

/* The process state a module inherits from the application, as one line. */
static void describe_state(char* text, size_t size) {
  mode_t mask = umask(0);
  umask(mask);
  struct rlimit core;
  char limit[32] = "?";
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    if (core.rlim_cur == RLIM_INFINITY) {
      snprintf(limit, sizeof limit, "unlimited");
    } else {
      snprintf(limit, sizeof limit, "%llu", (unsigned long long)core.rlim_cur);
    }
  }
  int used = snprintf(text, size, "umask=%04o core=%s env=", (unsigned)mask, limit);
  for (char** entry = environ; entry != NULL && *entry != NULL && used >= 0 && (size_t)used < size;
       ++entry) {
    used += snprintf(text + used, size - used, "%s%s", entry == environ ? "" : "|", *entry);
  }
}

static int run_steps(pam_handle_t* pamh, int argc, const char** argv) {
  const char* expect = NULL;
  const char* text = "";
  int status = PAM_SUCCESS;
  for (int a = 0; a < argc; ++a) {
    const char* arg = argv[a];
    struct pam_response* resp = NULL;
    if (strncmp(arg, "expect=", 7) == 0) {
      expect = arg + 7;
    } else if (strncmp(arg, "text=", 5) == 0) {
      text = strcmp(arg + 5, "null") == 0 ? NULL : arg + 5;
    } else if (strncmp(arg, "status=", 7) == 0) {
      status = atoi(arg + 7);
    } else if (strncmp(arg, "prompts=", 8) == 0) {
      for (int n = atoi(arg + 8); n > 0; --n) {
        if (converse(pamh, 1, PAM_PROMPT_ECHO_OFF, "Password: ", &resp) != PAM_SUCCESS) {
          return PAM_CONV_ERR;
        }
        int match = resp != NULL && resp[0].resp != NULL && expect != NULL &&
                    strcmp(resp[0].resp, expect) == 0;
        free_responses(resp, 1);
        if (!match) return PAM_AUTH_ERR;
      }
    } else if (strncmp(arg, "batch=", 6) == 0) {
      int count = atoi(arg + 6);
      if (converse(pamh, count, PAM_PROMPT_ECHO_OFF, "Password: ", &resp) != PAM_SUCCESS) {
        return PAM_CONV_ERR;
      }
      free_responses(resp, count);
    } else if (strncmp(arg, "style=", 6) == 0) {
      if (converse(pamh, 1, atoi(arg + 6), text, &resp) != PAM_SUCCESS) return PAM_CONV_ERR;
      free_responses(resp, 1);
    } else if (strncmp(arg, "open=", 5) == 0) {
      if (open(arg + 5, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666) < 0) return PAM_SYSTEM_ERR;
    } else if (strcmp(arg, "state") == 0) {
      char state[4096];
      describe_state(state, sizeof state);
      if (converse(pamh, 1, PAM_TEXT_INFO, state, &resp) != PAM_SUCCESS) return PAM_CONV_ERR;
      free_responses(resp, 1);
    } else if (strcmp(arg, "items") == 0) {
      const void* ruser = NULL;
      const void* tty = NULL;
      pam_get_item(pamh, PAM_RUSER, &ruser);
      pam_get_item(pamh, PAM_TTY, &tty);
      char items[1024];
      snprintf(items, sizeof items, "ruser=%s tty=%s", ruser ? (const char*)ruser : "(null)",
               tty ? (const char*)tty : "(null)");
      if (converse(pamh, 1, PAM_TEXT_INFO, items, &resp) != PAM_SUCCESS) return PAM_CONV_ERR;
      free_responses(resp, 1);
    } else if (strcmp(arg, "empty") == 0) {
      if (converse(pamh, 0, PAM_PROMPT_ECHO_OFF, "", &resp) != PAM_SUCCESS) return PAM_CONV_ERR;
      free_responses(resp, 0);
    }
  }
  return status;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  return run_steps(pamh, argc, argv);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  return run_steps(pamh, argc, argv);
}
