quimbly_module(locale USES base)
