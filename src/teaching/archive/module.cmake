# The saved-action archive of each pet: its file and items, its first build from older teaching data, and
# the operations the rest of the program calls (the current layer, saving, listing, selecting, deleting).
quimbly_module(teaching/archive USES base locale platform library teaching)
