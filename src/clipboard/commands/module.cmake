# The pages' clipboard-history commands: the recording preferences, search, one clip, the picture
# quota, and pinning, deleting and clearing.
quimbly_module(clipboard/commands USES base core clipboard clipboard/recording)
