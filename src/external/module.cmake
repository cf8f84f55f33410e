# The outside tool servers: their configuration `external.json` in the companion directory, its edits,
# and the questions to the user before the brain runs one of their tools.
quimbly_module(external USES base locale url)
