# The outside tool servers: their configuration `external.json` in the companion directory. Only what
# the companion's opening and the data-layout upgrade use of it so far.
quimbly_module(external USES base locale url)
