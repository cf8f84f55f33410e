# The outside tool servers: their configuration `external.json` in the companion directory, its edits,
# the questions to the user before the brain runs one of their tools, and its part of the host API (the
# brain's method names, the table it fills).
quimbly_module(external USES base locale url brain brain/hooks)
