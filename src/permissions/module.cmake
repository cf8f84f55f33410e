# The user's permission switches and the desktop's own answers about access.
quimbly_module(permissions USES base locale platform core)
