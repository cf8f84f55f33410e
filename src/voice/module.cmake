# The companion's voice: its settings in `voice.json` with the speech services' keys in the keychain,
# the speaker the brain is handed, speech (say, stop, the services' voices through a one-shot brain) and
# the brain's speech notifications, which go to the pet window.
quimbly_module(voice USES base locale url platform core pet_menu quimbly_window brain brain/hooks companion companion/runtime library model_setup)
