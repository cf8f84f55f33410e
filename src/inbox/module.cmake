# The inbox: packages outside agents deliver into the data directory, taken in by the watch thread.
quimbly_module(inbox USES base locale library tool_cards teaching/drafts)
