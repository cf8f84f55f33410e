# The companion's voice: its settings in `voice.json` with the speech services' keys in the keychain,
# the speaker the brain is handed, and speech (say, stop, the services' voices through a one-shot brain).
quimbly_module(voice USES base locale url platform core pet_menu quimbly_window brain screen companion companion/runtime library model_setup)
