# The planner's reminders database: opening it with its whole schema, the list of reminders, and the
# brain's notification of a changed reminder. Only what the data-layout upgrade and the companion use
# of it so far.
quimbly_module(reminders USES base platform brain brain/hooks chat)
