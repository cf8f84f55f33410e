# The reminder clock in the program, its recipient: the delivery of the pending notices (the bubble, the
# pet's motion, the voice, the pages' events) and the reports of a clock that cannot work or a reminder
# it had to pause.
quimbly_module(reminders/delivery USES base locale platform core chat pet brain reminders)
