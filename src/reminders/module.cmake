# The planner's reminders database: opening it with its whole schema, and the list of reminders. Only
# what the data-layout upgrade uses of it so far.
quimbly_module(reminders USES base)
