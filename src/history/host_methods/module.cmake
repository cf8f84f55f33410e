# The history's part of the host API: the brain's search over past conversations and its record of the
# web pages a turn used.
quimbly_module(history/host_methods USES base url history brain brain/hooks)
