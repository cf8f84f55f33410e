quimbly_module(platform/sim USES platform)
