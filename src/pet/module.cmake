# The pet on the desktop: the pet window's place and dragging (pet_position), and the actions the
# companion may ask the pet to play (pet_action).
quimbly_module(pet USES base locale platform core library)
