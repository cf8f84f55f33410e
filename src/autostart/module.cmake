# Login start: whether the desktop starts the program when the user logs in.
quimbly_module(autostart USES base locale platform core)
