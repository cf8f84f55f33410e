# The delayed release of hidden windows, on the App's threads and clock.
quimbly_module(idle_release USES base platform core)
