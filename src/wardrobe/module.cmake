quimbly_module(wardrobe USES base locale)
