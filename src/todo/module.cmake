# To-dos: their dates, repeats and alert times in the computer's time zone (over the date library's
# time-zone database), and the store `todos.sqlite3` with every change the planner makes to them.
quimbly_module(todo USES base locale LIBS date::date-tz)
