# To-do planning by the brain: a text the user wrote, sent with today's date to the brain, which proposes
# to-dos (a task split into steps, or a day broken into to-dos); the drafts come back tidied to the page,
# which adds the ones the user keeps through the ordinary to-do commands. Nothing is stored here.
quimbly_module(todo/plan USES base locale core brain host todo todo/runtime)
