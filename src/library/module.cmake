quimbly_module(library USES base locale platform core wardrobe)
