# The clipboard history: its database of copied texts and images with their preferences, and the
# copied pictures' files beside it.
quimbly_module(clipboard USES base)
