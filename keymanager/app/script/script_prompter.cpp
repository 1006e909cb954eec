/*
 * Keeps one process-wide prompter under a mutex; binding replaces it, and each read returns a
 * shared copy taken under the lock.
 */
#include "app/script/script_prompter.h"

#include <mutex>

namespace tessmoor::script {

namespace {

struct Binding {
  std::mutex mutex;
  std::shared_ptr<app::Prompter> prompter;
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

}  // namespace

void BindScriptPrompter(std::shared_ptr<app::Prompter> prompter) {
  Binding& b = TheBinding();
  std::lock_guard lock(b.mutex);
  b.prompter = std::move(prompter);
}

std::shared_ptr<app::Prompter> ScriptPrompter() {
  Binding& b = TheBinding();
  std::lock_guard lock(b.mutex);
  // The copy keeps the prompter alive even if it is rebound or cleared right after.
  return b.prompter;
}

}  // namespace tessmoor::script
