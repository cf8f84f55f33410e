# The host API: the core's answers to the brain's requests, with the limits and switches the companion
# state sets for them.
quimbly_module(host USES base locale brain memory usage)
