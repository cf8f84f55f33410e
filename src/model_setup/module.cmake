# The model set-up: connection drafts, the set-up view, one-shot brains that ask a service questions,
# keys saved and cleared per draft, tests with short-lived tickets, and the tested draft put in use.
quimbly_module(model_setup USES base locale core quimbly_window companion brain companion/runtime)
