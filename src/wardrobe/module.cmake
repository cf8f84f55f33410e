quimbly_subsystem(wardrobe DEPS quimbly_base)
