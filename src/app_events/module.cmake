# The one handler of every window's events.
quimbly_module(app_events USES base platform core shortcuts quimbly_window)
