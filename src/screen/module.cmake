# Screen snips: the overlays over each display's frozen picture, the region picked and cut.
quimbly_module(screen USES base locale platform core)
