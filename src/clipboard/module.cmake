# The clipboard history: its database of copied texts and images and their preferences.
quimbly_module(clipboard USES base)
