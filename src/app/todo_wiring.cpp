/*
 * Builds the to-dos with an adapter through which they reach the chat's bubble, the focus timer
 * and the voice, and starts them in a second step. make_todos has to run before setup_todos, which
 * answers an error while the member is still empty. The adapter holds the program and the shell by
 * reference, so both must outlive it.
 */
#include "app/todo_wiring.h"

#include "app/capabilities.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "focus/focus.h"
#include "todo/runtime/todos.h"

namespace quimbly::todo_wiring {
namespace {

// What the to-dos reach: the bubble of the chat (none: it cannot open), the focus timer and the voice.
class TodoSurroundings final : public todo::Surroundings {
 public:
  TodoSurroundings(app::App& app, const app::Program& program)
      : program_(program), shell_(app.shell()), chat_(program.chat), offered_(app, program) {}

  Status show(const json::Value& payload, bool focus) const override {
    if (!chat_) return fail("disabled");
    return chat::show(shell_, *chat_, payload, focus);
  }
  bool holds_reminders() const override { return focus::holds_reminders(program_.focus.get()); }
  bool active() const override { return focus::active(program_.focus.get()); }
  void speak(std::string_view text) const override { offered_.speak(text); }

 private:
  // The focus member is read through this reference at each call, so a timer set later is still
  // seen. The chat below is copied once, at construction, so a chat set afterwards is not.
  const app::Program& program_;
  platform::Shell& shell_;
  const std::shared_ptr<chat::Chat> chat_;
  const capabilities::Offered offered_;
};

}  // namespace

void make_todos(app::App& app, app::Program& program, const std::filesystem::path& companion_dir) {
  program.todos = std::make_shared<todo::Todos>(companion_dir, std::make_shared<TodoSurroundings>(app, program));
  app.manage(program.todos);
}

Status setup_todos(app::App& app, const app::Program& program) {
  if (!program.todos) return fail("the to-dos are not made");
  (void)todo::setup(app.shell(), app, program.todos);
  return ok();
}

}  // namespace quimbly::todo_wiring
