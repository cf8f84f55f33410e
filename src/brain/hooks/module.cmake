# The brain's plug-in tables: where each subsystem hangs its handlers of the brain's notifications and
# of the brain's calls into the program, filled at set-up before the brain starts.
quimbly_module(brain/hooks USES base)
