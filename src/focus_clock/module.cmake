# The focus clock window beside the pet: when it shows, its sizes and place, its page's commands.
quimbly_module(focus_clock USES base platform core native)
