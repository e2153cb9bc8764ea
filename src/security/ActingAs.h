#pragma once

#include "security/Impersonator.h"

// The calling thread acting as the actor's user until it reverts, at the
// latest when the scope ends: the actor may outlive the scope in other
// threads, so its destruction cannot be relied on to revert this thread.
class ActingAs {
 public:
  explicit ActingAs(Impersonator& actor) : actor_(actor), acting_(actor.impersonateToUser()) {}
  ~ActingAs() {
    if (acting_) actor_.resetImpersonation();
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

  bool acting() const { return acting_; }
  void revert() {
    actor_.resetImpersonation();
    acting_ = false;
  }

 private:
  Impersonator& actor_;
  bool acting_;
};
