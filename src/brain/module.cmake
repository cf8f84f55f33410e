quimbly_subsystem(brain DEPS quimbly_base $<TARGET_NAME_IF_EXISTS:quimbly_locale> $<TARGET_NAME_IF_EXISTS:quimbly_platform>)
