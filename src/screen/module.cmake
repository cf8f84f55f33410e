# Screen tools and voice: the selection reader, screen snips and speech, with the brain's speech
# notifications. Only what the companion uses of them so far.
quimbly_module(screen USES base locale platform core brain brain/hooks)
