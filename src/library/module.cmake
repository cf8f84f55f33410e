quimbly_subsystem(library DEPS quimbly_base $<TARGET_NAME_IF_EXISTS:quimbly_locale> $<TARGET_NAME_IF_EXISTS:quimbly_wardrobe> $<TARGET_NAME_IF_EXISTS:quimbly_core>)
