# The pet's own context menu: the entries each feature contributes, given to the shell in the language
# of the moment.
quimbly_module(pet_menu USES base platform)
