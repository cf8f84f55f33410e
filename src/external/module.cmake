# The outside tool servers: their configuration `external.json` in the companion directory. Only what
# the companion's opening and the data-layout upgrade use of it so far, and its part of the host API
# (the brain's method names, the table it fills).
quimbly_module(external USES base locale url brain brain/hooks)
