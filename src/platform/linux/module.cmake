quimbly_module(platform/linux USES base platform)
