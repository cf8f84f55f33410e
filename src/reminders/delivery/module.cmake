# The reminder clock in the program: the delivery of the pending notices (the bubble, the pet's motion,
# the voice, the pages' events), the reports of a clock that cannot work or a reminder it had to pause,
# and the clock's plugs made of them.
quimbly_module(reminders/delivery USES base locale platform core chat pet brain reminders)
