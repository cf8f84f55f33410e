# The companion state: the data-layout upgrade at start, the brain started, configured and stopped
# with the companion settings, the routing of the brain's notifications to the pages, and the
# commands of the companion's settings and usage.
quimbly_module(companion/state USES base locale platform core companion brain memory history external reminders chat screen usage host)
