quimbly_module(platform USES base)
