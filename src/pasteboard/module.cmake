# The one owner of the desktop's clipboard inside the program: the lock its users share, its change
# count, the program's own-write marks, the changes never to be recorded, and the watchers told of
# each change.
quimbly_module(pasteboard USES platform)
