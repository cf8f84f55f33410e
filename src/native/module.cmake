# The bridge functions over the desktop session, the shell and text recognition.
quimbly_module(native USES base platform pasteboard)
