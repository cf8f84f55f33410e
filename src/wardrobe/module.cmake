quimbly_module(wardrobe USES base)
