# The focus timer: its file `focus.json` (settings, the days, the log of ended rounds and the running
# timer), the live timer with its tick on the program's clock, the snapshot and the announcement of its
# changes, the pages' commands and the brain's "host.focus".
quimbly_module(focus USES base platform core chat brain brain/hooks host)
