# The planner's reminders database: opening it with its whole schema, the list of reminders, the
# pending notices and their receipts, the clock's wake-up, the scheduled tasks' mode and queue writes,
# the repairs at the companion's opening, the operations of the pages and the brain (creation, edits,
# the actions, acknowledgements), and the brain's notification of a changed reminder.
quimbly_module(reminders USES base locale platform brain brain/hooks chat schedule LIBS date::date-tz)
