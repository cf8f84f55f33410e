# The companion's memory: the shared notebook, the undoable memory write of a chat turn and the brain's
# notification of a write. Only what the companion and the data-layout upgrade use of it so far.
quimbly_module(memory USES base platform brain brain/hooks chat)
