# The pages' commands over the reminders: the list, the actions, the edit, the acknowledgement or snooze
# of due notices, and the notices pending.
quimbly_module(reminders/commands USES base locale platform core chat companion/folder reminders schedule)
