# The companion folder's paths, what most of the companion's callers need of it.
quimbly_module(companion/folder)
