# The pages' commands over a pet's saved actions and the strips of learned actions.
quimbly_module(teaching/commands USES base locale platform core library teaching teaching/archive)
