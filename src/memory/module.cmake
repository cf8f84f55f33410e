# The companion's memory: the shared notebook and the undoable memory write of a chat turn. Only what
# the companion state and the data-layout upgrade use of it so far.
quimbly_module(memory USES base)
