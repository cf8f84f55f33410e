# Each pet's persona: the text that tells the brain how the pet talks, saved in the companion folder or
# built from the pet's description and a speaking style in the user's language; its page commands and
# the first hello in the pet's voice.
quimbly_module(persona USES base locale platform core library brain chat companion/folder host)
