# Saving the companion settings from the settings page: new backup and search keys tested by one-shot
# brains without the configuration lock, then stored, written and applied under it with a way back.
quimbly_module(companion/save USES base locale platform core shortcuts companion brain companion/runtime model_setup)
