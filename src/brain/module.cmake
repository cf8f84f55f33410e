quimbly_module(brain USES base locale platform platform/linux)
