# The host API: the core's answers to the brain's requests, through the table the subsystems fill, the
# chat tokens the brain's callers lease, the limits and switches the companion's running state sets, the
# outside-tool state and the application handle (core) once the program's set-up hands it over.
quimbly_module(host USES base core brain brain/hooks memory external reminders)
