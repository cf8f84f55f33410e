# The inbox: packages outside agents deliver into the data directory, taken in by the watch thread. The
# kinds of package are their modules' own (library, teaching/drafts, tool_cards), handed in by the program.
quimbly_module(inbox USES base locale)
