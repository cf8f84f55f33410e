# The topics of the history: listing and titling them, a pet's current topic, a topic's turns, reopening
# one, the planner's tasks made from a topic, and deleting a topic with or without those tasks in one
# transaction over both databases. Above the reminders because it reads and deletes the planner's tasks.
quimbly_module(topics USES base locale history reminders)
