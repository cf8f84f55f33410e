quimbly_module(platform/sim USES base platform)
