# The companion's memory shared by all pets: the notebooks and their file, the edits and their safety
# check, the undoable write of a chat turn, the Memory page's view and profile changes, the brain's
# memory request and its notification of a write.
quimbly_module(memory USES base locale platform brain brain/hooks chat LIBS PkgConfig::ICU)
