# The to-dos' part of the host API: the brain's to-do tool "host.todo".
quimbly_module(todo/host_methods USES base platform brain brain/hooks todo/runtime)
