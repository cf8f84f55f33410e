# Screen tools and voice: the selection reader, screen snips and speech. Only what the companion state
# uses of them so far.
quimbly_module(screen USES base platform core)
