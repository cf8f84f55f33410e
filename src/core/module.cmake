quimbly_subsystem(core DEPS quimbly_platform quimbly_library quimbly_locale $<TARGET_NAME_IF_EXISTS:quimbly_wardrobe> $<TARGET_NAME_IF_EXISTS:quimbly_brain>)
