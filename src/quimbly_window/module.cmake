# The Quimbly window: built on demand, its events queued while it loads, released when hidden, and
# the report of a failed settings change.
quimbly_module(quimbly_window USES base locale platform core pet_menu idle_release)
