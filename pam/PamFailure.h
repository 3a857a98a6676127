#ifndef QUORVANE_PAM_PAMFAILURE_H_
#define QUORVANE_PAM_PAMFAILURE_H_

#include <string>
#include <utility>

// Every failure of the authenticator, from reading the input to the passwd test. It carries
// the text of the reply and nothing else: the caller only ever reports it.
class PamFailure {
 public:
  explicit PamFailure(std::string message) : _message(std::move(message)) {}

  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

#endif  // QUORVANE_PAM_PAMFAILURE_H_
