# The chat panel's commands over the conversation history: its topics (list, read, delete, reopen) and
# the files from the holding area handed to it. Above the topics, in the companion folder.
quimbly_module(chat_window/commands USES base locale core chat chat_window chat/turn topics reminders companion companion/folder)
