quimbly_subsystem(locale DEPS quimbly_base)
