# The clipboard history panel in the speech bubble: its session, opening and closing it, and copying or
# pasting the chosen clip back into the application the user came from.
quimbly_module(clipboard/panel USES base locale platform native core clipboard clipboard/recording chat permissions)
