# The conversation history database: its file format, turn records and the reads of past turns.
quimbly_module(history USES base attachments chat_images)
