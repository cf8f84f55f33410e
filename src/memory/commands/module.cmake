# The Memory page's commands over the running companion's shared memory: the view, and the user's edits,
# undo of the companion's last write, profile saves and profile moves.
quimbly_module(memory/commands USES base locale platform core chat memory companion/folder)
