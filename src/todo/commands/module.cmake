# The pages' to-do commands, on the worker pool: the list, changes, answers to due to-dos, the focus
# link, the bubble's to-do views.
quimbly_module(todo/commands USES base locale core pet_menu chat host focus todo/runtime)
