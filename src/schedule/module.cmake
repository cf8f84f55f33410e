# Reminder and scheduled-task rules: their JSON form and their due times, over the date library's view
# of the system's IANA time-zone database. Shared by the reminders and the scheduled tasks.
quimbly_module(schedule USES base locale LIBS date::date-tz)
