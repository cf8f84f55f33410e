quimbly_module(library USES base locale platform core pet_menu wardrobe inbox)
