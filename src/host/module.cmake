# The host API: the core's answers to the brain's requests, through the table the subsystems fill, the
# chat tokens the brain's callers lease and the outside-tool state; and the handle a caller of the brain
# is given (the brain's client, its program, the host API).
quimbly_module(host USES base brain brain/hooks external)
