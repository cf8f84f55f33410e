# Clipboard history: the copied pictures' files beside the history database.
quimbly_module(clipboard USES base)
