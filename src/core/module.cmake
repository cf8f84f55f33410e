# The framework: the application handle, the managed-state registry, the command table and its
# dispatcher with the core's own rows, the root state and its settings, and the window configuration.
quimbly_module(core USES base locale platform wardrobe)
