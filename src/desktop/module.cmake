# Small desktop rows: showing a file in the file manager and the user's idle time.
quimbly_module(desktop USES base locale platform core)
