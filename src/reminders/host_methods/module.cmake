# The reminders' part of the host API: the brain creates, lists, edits and manages reminders.
quimbly_module(reminders/host_methods USES base brain brain/hooks history reminders schedule)
