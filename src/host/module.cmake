# The host API: the core's answers to the brain's requests, through the table the subsystems fill, with
# the limits and switches the companion's running state sets for them.
quimbly_module(host USES base brain brain/hooks memory external)
