# The scheduled tasks carried out: the reminder clock's pass claims the oldest queued task run and
# starts it on a thread of the program; the run asks the brain within a time limit, stores the answer
# as a turn of the conversation history and the run's outcome in the reminders database, then wakes
# the clock for the next one. Above the running companion, the topics and the personas it reads.
quimbly_module(reminders/tasks USES base locale platform core library pet brain history memory persona external
               reminders topics host companion companion/folder)
